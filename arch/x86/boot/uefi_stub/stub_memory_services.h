// Page allocation, its release and the configuration-table lookup of the
// stub's memory routines, as the initrd loader and the measured-boot code
// call them.
#pragma once

#include "efi/efi_types.h"
#include "hw/types.h"

// Whole pages of EfiLoaderData for `size` bytes, ending at or below `limit`
// (and below 4 GiB on 32-bit firmware); the start is stored through
// `address` on success only. The pages are not cleared.
EXTERN_C efi_status_t alloc_pages_below(u64 size, u64* address, u64 limit);
// Gives back the pages of an allocation of `size` bytes (nothing for 0).
EXTERN_C void release_page_span(u64 size, u64 address);
// The table of the first configuration-table entry with `guid`, or null.
EXTERN_C void* find_config_table_by_guid(efi_guid_t guid);
