// Waiting for a key on the firmware console, at most for a given time.
#pragma once

#include "efi/efi_types.h"
#include "efi/simple_text.h"
#include "hw/types.h"

// EFI_SUCCESS with the key read into *key, EFI_TIMEOUT when `microseconds`
// pass first, EFI_UNSUPPORTED without a console input, or the failing
// service's status. The timer is closed on every path that created it.
EXTERN_C efi_status_t await_keystroke_or_timeout(u64 microseconds,
                                                 efi_input_key_t* key);
