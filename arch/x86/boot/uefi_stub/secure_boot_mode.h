// Whether the machine booted under UEFI Secure Boot, as the kernel core
// learns it from boot_params.secure_boot.
#pragma once

#include "efi/efi_types.h"
#include "hw/types.h"

enum efi_secureboot_mode : u8 {
  efi_secureboot_mode_unset = 0,
  efi_secureboot_mode_unknown = 1,
  efi_secureboot_mode_disabled = 2,
  efi_secureboot_mode_enabled = 3,
};

// The runtime service GetVariable, for firmware of either width;
// `attributes` may be null, `size` is in and out.
EXTERN_C efi_status_t fetch_fw_variable(const efi_char16_t* name,
                                        const efi_guid_t* vendor,
                                        u32* attributes, unsigned long* size,
                                        void* data);

// Reads "SecureBoot", "SetupMode" and "MokSBStateRT"; never answers
// efi_secureboot_mode_unset.
EXTERN_C efi_secureboot_mode probe_secure_boot_mode();
