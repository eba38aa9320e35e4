// The unaccepted-memory table on the boot-protocol road: found among the EFI
// configuration tables, and checked before the decompressor relies on it.
#include "boot/bootparam.h"
#include "cmdline.h"
#include "early_console.h"
#include "firmware_tables.h"
#include "hw/phys.h"

efi_unaccepted_memory* unaccepted_bitmap_table = nullptr;

namespace {

constexpr u32 kTableVersion = 1;
constexpr u32 kSmallestUnit = 4096;

// Bits are counted in units of unit_size: anything but a power of two of at
// least a page cannot be walked.
bool usable_unit(u32 unit) {
  return unit >= kSmallestUnit && (unit & (unit - 1)) == 0;
}

}  // namespace

bool unaccepted_bitmap_table_find() {
  const boot_params* bp = active_boot_params;
  if (efi_loader_kind(bp) == EFI_KIND_NONE) return false;
  u64 tables = 0;
  u32 count = 0;
  if (efi_config_tables_locate(bp, &tables, &count) != 0) {
    econ_warn("EFI config table not found.");
    return false;
  }
  const u64 address =
      efi_config_table_by_guid(bp, tables, count, UNACCEPTED_BITMAP_TABLE_GUID);
  if (address == 0) return false;
  auto* table = hw::phys<efi_unaccepted_memory>(address);
  if (table->version != kTableVersion || !usable_unit(table->unit_size))
    econ_fatal("Unknown version of unaccepted memory table\n");
  unaccepted_bitmap_table = table;
  return true;
}
