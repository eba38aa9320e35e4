// The system table and its configuration tables (UEFI 2.10, sections 4.3
// and 4.6).
#pragma once

#include "efi/boot_services.h"
#include "efi/efi_types.h"
#include "efi/runtime_services.h"
#include "efi/simple_text.h"

// "IBI SYST"
inline constexpr u64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;

// One entry of an array, so the size is also the stride: entry 2 lies at 2 * 24 = 48 for 64-bit
// firmware and at 2 * 20 = 40 for 32-bit. Walking with the wrong width misreads what follows the
// first GUID.
template <class W>
struct efi_config_table {
  efi_guid_t vendor_guid;
  efi_ptr<W, void> vendor_table;
};
static_assert(sizeof(efi_config_table<efi_w64>) == 24);
static_assert(sizeof(efi_config_table<efi_w32>) == 20);
using efi_config_table_64_t = efi_config_table<efi_w64>;
using efi_config_table_32_t = efi_config_table<efi_w32>;

// The root from which the other tables are reached. Pointers and counts take the width of the
// firmware, so W must match it before any member past FirmwareVendor is read.
template <class W>
struct efi_system_table {
  efi_table_header_t hdr;
  efi_ptr<W, const efi_char16_t> FirmwareVendor;
  u32 FirmwareRevision;
  efi_ptr<W, void> ConsoleInHandle;
  efi_ptr<W, efi_simple_text_input_protocol<W>> ConIn;
  efi_ptr<W, void> ConsoleOutHandle;
  efi_ptr<W, efi_simple_text_output_protocol<W>> ConOut;
  efi_ptr<W, void> StandardErrorHandle;
  efi_ptr<W, efi_simple_text_output_protocol<W>> StdErr;
  efi_ptr<W, efi_runtime_services<W>> RuntimeServices;
  // Valid only until ExitBootServices succeeds; the same holds for the console protocols above.
  efi_ptr<W, efi_boot_services<W>> BootServices;
  // The number of elements in ConfigurationTable, which has no end marker; entries are found by
  // comparing vendor_guid.
  efi_uintn_field<W> NumberOfTableEntries;
  efi_ptr<W, efi_config_table<W>> ConfigurationTable;
};
using efi_system_table_64_t = efi_system_table<efi_w64>;
using efi_system_table_32_t = efi_system_table<efi_w32>;

// Shortens the checks below and is undefined after them, so that it does not leak into including
// files.
#define EFI_ST_OFFSET(w, member) __builtin_offsetof(efi_system_table<w>, member)
static_assert(EFI_ST_OFFSET(efi_w64, FirmwareVendor) == 0x18);
static_assert(EFI_ST_OFFSET(efi_w32, FirmwareVendor) == 0x18);
static_assert(EFI_ST_OFFSET(efi_w64, FirmwareRevision) == 0x20);
static_assert(EFI_ST_OFFSET(efi_w32, FirmwareRevision) == 0x1c);
// FirmwareRevision ends at 0x24 and is padded to 0x28; ConsoleInHandle then takes 8 bytes, which
// gives 0x30. The 32-bit layout needs no padding here: 0x20 + 4 = 0x24.
static_assert(EFI_ST_OFFSET(efi_w64, ConIn) == 0x30);
static_assert(EFI_ST_OFFSET(efi_w32, ConIn) == 0x24);
static_assert(EFI_ST_OFFSET(efi_w64, ConOut) == 0x40);
static_assert(EFI_ST_OFFSET(efi_w32, ConOut) == 0x2c);
static_assert(EFI_ST_OFFSET(efi_w64, RuntimeServices) == 0x58);
static_assert(EFI_ST_OFFSET(efi_w32, RuntimeServices) == 0x38);
static_assert(EFI_ST_OFFSET(efi_w64, BootServices) == 0x60);
static_assert(EFI_ST_OFFSET(efi_w32, BootServices) == 0x3c);
static_assert(EFI_ST_OFFSET(efi_w64, NumberOfTableEntries) == 0x68);
static_assert(EFI_ST_OFFSET(efi_w32, NumberOfTableEntries) == 0x40);
static_assert(EFI_ST_OFFSET(efi_w64, ConfigurationTable) == 0x70);
static_assert(EFI_ST_OFFSET(efi_w32, ConfigurationTable) == 0x44);
static_assert(sizeof(efi_system_table_64_t) == 0x78);
static_assert(sizeof(efi_system_table_32_t) == 0x48);
#undef EFI_ST_OFFSET
