// The firmware tables the decompressor finds without firmware services, from
// what the boot loader left in boot_params and in memory: the EFI system
// and configuration tables (64-bit and 32-bit firmware layouts, with a kexec
// loader's override), a configuration table by GUID, the ACPI root pointer
// and the unaccepted-memory table; and the acceptance of a physical range of
// unaccepted memory. Layouts follow the published UEFI and ACPI standards.
#pragma once

#include "hw/types.h"

struct boot_params;

#include "efi/config_tables.h"
#include "efi/efi_types.h"
#include "efi/system_table.h"

// The firmware tables themselves (system table, configuration entries,
// GUIDs) are the UEFI definitions of include/efi, read here in both
// firmware layouts.

enum efi_kind : int {
  EFI_KIND_64 = 0,
  EFI_KIND_32 = 1,
  EFI_KIND_NONE = 2,
};

// ---- ACPI root pointer ------------------------------------------------------

struct __attribute__((packed)) acpi_table_rsdp {
  char signature[8];  // "RSD PTR "
  u8 checksum;        // bytes 0-19 sum to 0
  char oem_id[6];
  u8 revision;
  u32 rsdt_physical_address;
  u32 length;
  u64 xsdt_physical_address;
  u8 extended_checksum;  // bytes 0-35 sum to 0 (revision 2 and later)
  u8 reserved[3];
};
static_assert(sizeof(acpi_table_rsdp) == 36);
static_assert(__builtin_offsetof(acpi_table_rsdp, revision) == 15);
static_assert(__builtin_offsetof(acpi_table_rsdp, xsdt_physical_address) == 24);
static_assert(__builtin_offsetof(acpi_table_rsdp, extended_checksum) == 32);

inline constexpr u64 EBDA_SCAN_LENGTH = 1024;
inline constexpr u64 BIOS_AREA_START = 0xE0000;
inline constexpr u64 BIOS_AREA_END = 0x100000;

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

EXTERN_C efi_kind efi_loader_kind(const boot_params* bp);
// The system table's address, 0 when none is given.
EXTERN_C u64 efi_systab_address(const boot_params* bp);
// The configuration table array and its entry count: 0, or -22 (out-values
// untouched) when there is none or its address is 0.
EXTERN_C int efi_config_tables_locate(const boot_params* bp, u64* table_pa,
                                      u32* count);
// The table of the first entry with guid, 0 when there is none.
EXTERN_C u64 efi_config_table_by_guid(const boot_params* bp, u64 table_pa,
                                      u32 count, efi_guid_t guid);
// Physical address of the ACPI RSDP, 0 when none was found.
EXTERN_C u64 acpi_rsdp_locate();
// True when an unaccepted-memory table exists (and is now the one in use).
EXTERN_C bool unaccepted_bitmap_table_find();
// Accepts [start, end) (4 KiB aligned); returns only on success.
EXTERN_C void platform_accept_range(u64 start, u64 end);
