// The final firmware memory map as the e820 table of boot_params, with the
// entries beyond its 128 in a setup_data record.
#pragma once

#include "boot/bootparam.h"
#include "boot/e820.h"
#include "boot/setup_data.h"
#include "efi/efi_types.h"
#include "hw/types.h"

// The e820 kind of a descriptor of a UEFI memory type up to
// EfiUnacceptedMemoryType (15): loader, boot-services and conventional
// memory with the specific-purpose attribute are soft-reserved while
// __efi_soft_reserve_enabled() says so, RAM otherwise; unaccepted memory
// is RAM (the caller records its range first).
EXTERN_C e820_type efi_to_e820_kind(u32 efi_type, u64 attribute);

// Fills e820_table and e820_entries of `bp` from the map that its efi_info
// describes. Neighbouring descriptors of one kind merge; types above 15 are
// dropped. Entries beyond the 128th go after the 16-byte header of
// `extension`, which is then chained into setup_data as
// SETUP_KIND_E820_EXTRA. EFI_BUFFER_TOO_SMALL when they are due and there
// is no extension or it has less than 20 bytes for every descriptor not yet
// converted plus its header; EFI_INVALID_PARAMETER for a descriptor stride
// below efi_memory_desc_t or a setup_data chain the record cannot be
// appended to. Calls no firmware service.
EXTERN_C efi_status_t convert_memory_map_to_e820(boot_params* bp,
                                                 setup_data* extension,
                                                 u32 extension_size);
