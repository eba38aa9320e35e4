// Whether memory the firmware marks specific-purpose stays out of general
// use. The UEFI stub's option parser can turn this off ("efi=nosoftreserve");
// where that parser has not run the answer is always yes.
#pragma once

#include "hw/types.h"

EXTERN_C bool __efi_soft_reserve_enabled();
