/*
 * Probes for the variable with a zero-size read, which needs no buffer, and writes a single byte
 * of 1 unless the firmware reports it as not found.
 */
#include "memory_wipe_request.h"

#include "efi/runtime_services.h"
#include "firmware_services.h"
#include "firmware_status.h"

namespace {

// SetVariable rejects attributes that differ from those of an existing variable, so this set must
// match the firmware's.
constexpr u32 MOR_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE |
                               EFI_VARIABLE_BOOTSERVICE_ACCESS |
                               EFI_VARIABLE_RUNTIME_ACCESS;
static_assert(MOR_ATTRIBUTES == 7);

}  // namespace

void arm_memory_wipe_request() {
  constexpr const efi_char16_t* name = u"MemoryOverwriteRequestControl";
  u64 size = 0;
  const efi_status_t status = efi_get_variable(
      name, &MEMORY_ONLY_RESET_CONTROL_GUID, nullptr, &size, nullptr);
  if (efi_status_is_not_found(status)) return;
  // Any other answer, EFI_BUFFER_TOO_SMALL included, means the variable
  // exists. What SetVariable answers changes nothing.
  const u8 wipe = 1;
  efi_set_variable(name, &MEMORY_ONLY_RESET_CONTROL_GUID, MOR_ATTRIBUTES,
                   sizeof wipe, &wipe);
}
