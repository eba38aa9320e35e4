#include "config_table_lookup.h"

#include "firmware_services.h"
#include "hw/phys.h"

void* find_config_table_by_guid(efi_guid_t guid) {
  // The entry count is read as a 32-bit number on either width.
  const u32 count = static_cast<u32>(efi_system_info().table_count);
  for (u32 i = 0; i < count; ++i) {
    const efi_config_entry entry = efi_config_table_at(i);
    if (*entry.guid == guid) return hw::phys<void>(entry.table);
  }
  return nullptr;
}
