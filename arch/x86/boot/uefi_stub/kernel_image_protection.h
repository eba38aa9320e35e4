// Making memory the stub placed code in executable, for firmware that maps
// loader memory non-executable: through the memory attribute protocol when
// the firmware has it, else through the DXE services' GCD memory space.
#pragma once

#include "efi/efi_types.h"
#include "efi/memory_map.h"  // EFI_MEMORY_WB, EFI_MEMORY_XP, EFI_MEMORY_RO
#include "hw/types.h"

// The firmware's EFI_MEMORY_ATTRIBUTE_PROTOCOL interface and DXE services
// table (kept only with a valid signature), found by efi_stub_entry; null
// when the firmware has none.
EXTERN_C void* memory_attribute_service;
EXTERN_C void* dxe_services;

// Makes the whole pages of [start, start + size) executable. Through the
// protocol they become read-only and executable, and a failure is returned
// after a warning. Through the DXE services, system and more-reliable
// memory that carries read-only or no-execute goes back to plain write-back;
// a failure there only warns, and the result is success.
EXTERN_C efi_status_t make_range_executable(u64 start, u64 size);
