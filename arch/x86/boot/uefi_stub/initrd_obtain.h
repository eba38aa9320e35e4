// Bringing the initial RAM disk into memory under boot services: from a
// boot loader's Load File 2 provider on the initrd media device path, else
// (on the PE road) from the files named with "initrd=" in the load options.
// The initrd is measured into PCR 9 and published as the configuration
// table korvo_efi_initrd.
#pragma once

#include "efi/efi_types.h"
#include "efi/korvo_initrd.h"
#include "hw/types.h"

// The vendor media device path a Load File 2 provider of the initrd sits on.
EXTERN_C const efi_initrd_media_path initrd_media_device_path;

// `loaded_image` is the image's loaded-image interface on the PE road and
// null on the handover road. The initrd from Load File 2 lies below
// `hard_limit`; files prefer memory below `soft_limit`. On success with an
// initrd, *out (when `out` is given) receives the installed record; with no
// initrd *out is left as it is. Any other status fails the boot; it has
// been printed.
EXTERN_C efi_status_t obtain_initrd(void* loaded_image, u64 soft_limit,
                                    u64 hard_limit, korvo_efi_initrd** out);
