// The soft-reserve answer where the UEFI stub's option parser is not linked
// (the stub's host build): always yes. A weak definition, so the UEFI stub's
// own answer replaces it in the image.
#include "efi_soft_reserve.h"

__attribute__((weak)) bool __efi_soft_reserve_enabled() { return true; }
