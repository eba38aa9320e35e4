// The firmware tables the decompressor finds without firmware services, from
// what the boot loader left in boot_params and in memory: the EFI system
// and configuration tables (64-bit and 32-bit firmware layouts, with a kexec
// loader's override), a configuration table by GUID, the ACPI root pointer
// and the unaccepted-memory table; and the acceptance of a physical range of
// unaccepted memory. Layouts follow the UEFI and ACPI specifications.
#pragma once

#include "hw/types.h"

struct boot_params;

// ---- GUIDs ------------------------------------------------------------------

// A GUID as the firmware stores it: the first three fields little-endian,
// the last eight bytes in their textual order.
struct efi_guid_t {
  u8 b[16];
};
static_assert(sizeof(efi_guid_t) == 16);

// The GUID of the textual form aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee, with
// the last two groups given as one 16-bit and one 48-bit number.
constexpr efi_guid_t efi_guid(u32 a, u16 b, u16 c, u16 d, u64 e) {
  return {{u8(a), u8(a >> 8), u8(a >> 16), u8(a >> 24), u8(b), u8(b >> 8),
           u8(c), u8(c >> 8), u8(d >> 8), u8(d), u8(e >> 40), u8(e >> 32),
           u8(e >> 24), u8(e >> 16), u8(e >> 8), u8(e)}};
}

inline constexpr efi_guid_t EFI_ACPI_20_TABLE_GUID =
    efi_guid(0x8868e871, 0xe4f1, 0x11d3, 0xbc22, 0x0080c73c8881);
inline constexpr efi_guid_t ACPI_TABLE_GUID =
    efi_guid(0xeb9d2d30, 0x2d88, 0x11d3, 0x9a16, 0x0090273fc14d);
inline constexpr efi_guid_t UNACCEPTED_BITMAP_TABLE_GUID =
    efi_guid(0xd5d1de3c, 0x105c, 0x44f9, 0x9ea9, 0xbcef98120031);
inline constexpr efi_guid_t SEV_CC_BLOB_TABLE_GUID =
    efi_guid(0x067b1f5f, 0xcf26, 0x44c5, 0x8554, 0x93d777912d42);

// ---- EFI records ------------------------------------------------------------

// The fields of the system tables read here (the header and the service
// pointers before them are not).
struct __attribute__((packed)) efi_system_table_64_t {
  u8 before_tables[104];
  u32 nr_tables;  // UINTN; the low half is read
  u32 nr_tables_hi;
  u64 tables;
};
static_assert(__builtin_offsetof(efi_system_table_64_t, nr_tables) == 104);
static_assert(__builtin_offsetof(efi_system_table_64_t, tables) == 112);

struct __attribute__((packed)) efi_system_table_32_t {
  u8 before_tables[64];
  u32 nr_tables;
  u32 tables;
};
static_assert(__builtin_offsetof(efi_system_table_32_t, nr_tables) == 64);
static_assert(__builtin_offsetof(efi_system_table_32_t, tables) == 68);

struct __attribute__((packed)) efi_config_table_64_t {
  efi_guid_t guid;
  u64 table;
};
static_assert(sizeof(efi_config_table_64_t) == 24);

struct __attribute__((packed)) efi_config_table_32_t {
  efi_guid_t guid;
  u32 table;
};
static_assert(sizeof(efi_config_table_32_t) == 20);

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
