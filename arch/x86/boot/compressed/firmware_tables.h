// The firmware tables the decompressor finds without firmware services, from
// what the boot loader left in boot_params and in memory; here the
// unaccepted-memory table and the acceptance of a physical range of
// unaccepted memory. Layouts follow the UEFI specification.
#pragma once

#include "efi/config_tables.h"
#include "efi/efi_types.h"
#include "hw/types.h"

// ---- Unaccepted memory ------------------------------------------------------

// The header of the unaccepted-memory table; the bitmap follows it.
struct __attribute__((packed)) efi_unaccepted_memory {
  u32 version;
  u32 unit_size;
  u64 phys_base;
  u64 size;
};
static_assert(sizeof(efi_unaccepted_memory) == 24);
static_assert(__builtin_offsetof(efi_unaccepted_memory, phys_base) == 8);

// The table in use, null when there is none.
EXTERN_C efi_unaccepted_memory* unaccepted_bitmap_table;

// ---- Operations -------------------------------------------------------------

// True when an unaccepted-memory table exists (and is now the one in use).
EXTERN_C bool unaccepted_bitmap_table_find();
// Accepts [start, end) (4 KiB aligned); returns only on success.
EXTERN_C void platform_accept_range(u64 start, u64 end);
