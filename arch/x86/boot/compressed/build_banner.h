// The kernel core's build banner as the image carries it: the release, the
// builder, the compiler and linker versions, the build number and date.
// Placement entropy mixes its whole leading 8-byte words into every random
// value.
#pragma once

#include "hw/types.h"

// NUL-terminated text in the image's read-only data.
EXTERN_C const char build_banner[];
// Whole 8-byte words of the banner (its length / 8, the NUL not counted):
// the bytes the entropy mix reads.
EXTERN_C const u32 build_banner_hashed_words;
