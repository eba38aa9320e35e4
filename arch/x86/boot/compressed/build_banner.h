// The kernel core's build banner as the image carries it: the release, the
// builder, the tool versions and the build date. Placement entropy mixes its
// leading words into every random value.
#pragma once

#include "hw/types.h"

// Whole 8-byte words of the banner that feed the entropy mix; the banner is
// at least this long (checked where it is defined).
inline constexpr size_t BUILD_BANNER_HASHED_WORDS = 21;

// NUL-terminated text in the image's read-only data.
EXTERN_C const char build_banner[];
