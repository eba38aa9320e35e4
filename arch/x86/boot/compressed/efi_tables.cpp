// The EFI system and configuration tables that boot_params.efi_info hands
// over, read without firmware services.
#include "boot/bootparam.h"
#include "boot/setup_data.h"
#include "boot/setup_data_walk.h"
#include "early_console.h"
#include "firmware_tables.h"
#include "hw/phys.h"

namespace {

constexpr const char* kNoEfi = "No EFI environment detected.\n";
constexpr int kEinval = -22;

// The raw value of a pointer field of either firmware layout.
template <class T>
u64 field_address(T* p) {
  // Together with the efi_ptr32 overload, this lets the same call read a pointer field of the
  // 64-bit or the 32-bit layout as a plain u64.
  return static_cast<u64>(reinterpret_cast<uintptr_t>(p));
}
template <class T>
u64 field_address(efi_ptr32<T> p) {
  return p.address;
}

// The first setup_data record of kind, or null.
const setup_data* first_record(const boot_params* bp, u32 kind) {
  const setup_data* found = nullptr;
  walk_setup_data(bp->hdr.setup_data, [&](u64, const setup_data* r) {
    // True carries the walk on to the next record, false ends it at the first match.
    if (r->type != kind) return true;
    found = r;
    return false;
  });
  return found;
}

}  // namespace

efi_kind efi_loader_kind(const boot_params* bp) {
  const u32 signature = bp->efi_info.efi_loader_signature;
  if (signature == EFI64_LOADER_SIGNATURE) return EFI_KIND_64;
  if (signature == EFI32_LOADER_SIGNATURE) return EFI_KIND_32;
  econ_write(kNoEfi);
  return EFI_KIND_NONE;
}

u64 efi_systab_address(const boot_params* bp) {
  // The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
  const u64 address = bp->efi_info.efi_systab | u64(bp->efi_info.efi_systab_hi)
                                                    << 32;
  if (address == 0) econ_write("EFI system table not found.");
  return address;
}

// Finds the system table, reads the array address and entry count in the layout the loader
// signature names, then applies a kexec override on the 64-bit path. The outputs are written only
// on success; each failure returns -22 and leaves them untouched.
int efi_config_tables_locate(const boot_params* bp, u64* table_pa, u32* count) {
  if (table_pa == nullptr || count == nullptr) return kEinval;
  const u64 systab = efi_systab_address(bp);
  if (systab == 0) return kEinval;

  u64 tables;
  u32 entries;
  const u32 signature = bp->efi_info.efi_loader_signature;
  if (signature == EFI64_LOADER_SIGNATURE) {
    const auto* st = hw::phys<const efi_system_table_64_t>(systab);
    tables = field_address(st->ConfigurationTable);
    // The count is a UINTN; its low half is read.
    entries = static_cast<u32>(st->NumberOfTableEntries);
    // A kexec loader names the configuration array it kept.
    if (const setup_data* r = first_record(bp, SETUP_KIND_EFI_TABLES)) {
      const auto* esd =
          reinterpret_cast<const efi_setup_data*>(setup_data_payload(r));
      // Only the array address is replaced; the count still comes from the system table. A zero
      // here keeps the system table's address and prints a message.
      if (esd->tables != 0)
        tables = esd->tables;
      else
        econ_write(
            "kexec EFI environment missing valid configuration table.\n");
    }
  } else if (signature == EFI32_LOADER_SIGNATURE) {
    const auto* st = hw::phys<const efi_system_table_32_t>(systab);
    tables = field_address(st->ConfigurationTable);
    entries = st->NumberOfTableEntries;
  } else {
    econ_write(kNoEfi);
    return kEinval;
  }
  // An array at address 0 is no array.
  if (tables == 0) return kEinval;
  *table_pa = tables;
  *count = entries;
  return 0;
}

// Linear search that returns the table address of the first entry with this GUID, or 0 when none
// matches or count is 0. table_pa and count are meant to come from efi_config_tables_locate.
u64 efi_config_table_by_guid(const boot_params* bp, u64 table_pa, u32 count,
                             efi_guid_t guid) {
  const u32 signature = bp->efi_info.efi_loader_signature;
  const bool wide = signature == EFI64_LOADER_SIGNATURE;
  // Checked before the loop, so an array of unknown layout is not read as 32-bit entries.
  if (!wide && signature != EFI32_LOADER_SIGNATURE) {
    econ_write(kNoEfi);
    return 0;
  }
  for (u32 i = 0; i < count; ++i) {
    // The two entry types differ in size, so the index must be applied to the matching type.
    if (wide) {
      const auto& e = hw::phys<const efi_config_table_64_t>(table_pa)[i];
      if (e.vendor_guid == guid) return field_address(e.vendor_table);
    } else {
      const auto& e = hw::phys<const efi_config_table_32_t>(table_pa)[i];
      if (e.vendor_guid == guid) return field_address(e.vendor_table);
    }
  }
  return 0;
}
