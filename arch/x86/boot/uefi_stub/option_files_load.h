// Loading the files that the image's load options name after an option word
// (for the initrd, "initrd="), one after another into one buffer of whole
// pages.
#pragma once

#include "efi/efi_types.h"
#include "hw/types.h"

// The firmware's device-path-from-text interface: looked up on first need
// and kept for the rest of the boot (looked up again while not found).
EXTERN_C void* text_to_path_service;

// Reads every file named after `option` (UTF-16, `option_bytes` bytes
// without a NUL) in the load options of `loaded_image` and stores the
// address and total size of the buffer that holds them back to back. The
// buffer lies below `soft_limit` when it can, else below `hard_limit`.
//   EFI_SUCCESS            at least one byte was loaded;
//   EFI_NOT_READY          nothing was loaded (no option, or only empty
//                          files): address 0 and size 0 are stored;
//   EFI_INVALID_PARAMETER  an output pointer is null;
//   otherwise the failing step's status, with everything allocated
//   released and nothing stored.
EXTERN_C efi_status_t load_files_named_in_options(
    void* loaded_image, const efi_char16_t* option, u64 option_bytes,
    u64 soft_limit, u64 hard_limit, u64* load_addr, u64* load_size);
