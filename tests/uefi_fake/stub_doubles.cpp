// Doubles of the memory-map helpers for tests of their callers (see
// CMakeLists.txt).
#include "config_table_lookup.h"
#include "efi/simple_text.h"
#include "firmware_services.h"
#include "hw/phys.h"
#include "keystroke_wait.h"

void* find_config_table_by_guid(efi_guid_t guid) {
  const efi_system_view system = efi_system_info();
  for (u64 i = 0; i < system.table_count; ++i) {
    const efi_config_entry entry = efi_config_table_at(i);
    if (*entry.guid == guid) return hw::phys<void>(entry.table);
  }
  return nullptr;
}

// No waiting: a key that is there is read, none is a time-out.
efi_status_t await_keystroke_or_timeout(u64, efi_input_key_t* key) {
  if (!efi_system_info().con_in) return EFI_UNSUPPORTED;
  const efi_status_t status = efi_con_in_read_key_stroke(key);
  return status == EFI_NOT_READY ? EFI_TIMEOUT : status;
}
