// Load options that hold a whole EFI_LOAD_OPTION record instead of text.
#pragma once

#include "hw/types.h"

// Replaces pointer and size by those of the record's OptionalData when
// *options holds a whole EFI_LOAD_OPTION; leaves both alone otherwise.
EXTERN_C void unwrap_load_option_descriptor(void** options, u32* size);
