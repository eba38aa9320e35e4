// Comparing firmware statuses that may arrive in either form.
#pragma once

#include "efi/efi_types.h"
#include "firmware_call.h"

// EFI_NOT_FOUND as the call layer widens it, or, on 32-bit firmware, in
// its 32-bit form as well.
inline bool efi_status_is_not_found(efi_status_t status) {
  if (status == EFI_NOT_FOUND) return true;
  return !firmware_is_64bit && status == efi_narrow_status(EFI_NOT_FOUND);
}
