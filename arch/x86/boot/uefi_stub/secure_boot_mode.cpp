/*
 * Classifies the boot by reading firmware variables in a fixed order, where the first decisive
 * answer ends the probe. Enabled is what remains once no variable has said otherwise, while a
 * failure to read SecureBoot, other than its absence, gives unknown.
 */
#include "secure_boot_mode.h"

#include "efi/runtime_services.h"
#include "firmware_services.h"
#include "firmware_status.h"
#include "stub_console.h"

efi_status_t fetch_fw_variable(const efi_char16_t* name,
                               const efi_guid_t* vendor, u32* attributes,
                               unsigned long* size, void* data) {
  return efi_get_variable(name, vendor, attributes, size, data);
}

efi_secureboot_mode probe_secure_boot_mode() {
  u8 secure_boot = 0;
  unsigned long size = sizeof secure_boot;
  efi_status_t status = fetch_fw_variable(
      u"SecureBoot", &EFI_GLOBAL_VARIABLE_GUID, nullptr, &size, &secure_boot);
  // Firmware without the variable does not offer Secure Boot, so absence is an answer and not an
  // error.
  if (efi_status_is_not_found(status)) return efi_secureboot_mode_disabled;
  if (status != EFI_SUCCESS) {
    stub_log("\0013ERROR: Could not determine UEFI Secure Boot status.\n");
    return efi_secureboot_mode_unknown;
  }

  // Starts at 0 and the read's status is not examined: without a SetupMode value, SecureBoot alone
  // decides here.
  u8 setup_mode = 0;
  size = sizeof setup_mode;
  fetch_fw_variable(u"SetupMode", &EFI_GLOBAL_VARIABLE_GUID, nullptr, &size,
                    &setup_mode);
  if (secure_boot == 0 || setup_mode == 1) return efi_secureboot_mode_disabled;

  // The first-stage loader's "Secure Boot off" state counts only in a
  // variable that did not come from non-volatile storage.
  u8 mok_state = 0;
  u32 attributes = 0;
  u64 mok_size = sizeof mok_state;
  if (efi_get_variable(u"MokSBStateRT", &MOK_VENDOR_GUID, &attributes,
                       &mok_size, &mok_state) == EFI_SUCCESS &&
      !(attributes & EFI_VARIABLE_NON_VOLATILE) && mok_state == 1)
    return efi_secureboot_mode_disabled;

  stub_log("\0016UEFI Secure Boot is enabled.\n");
  return efi_secureboot_mode_enabled;
}
