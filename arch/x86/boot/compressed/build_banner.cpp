// The build banner. The build may replace the text by defining
// BUILD_BANNER_TEXT (a string literal) for this file; the default follows
// the image's default version text (builder user@host, build 1).
#include "build_banner.h"

#ifndef BUILD_BANNER_TEXT
#define BUILD_BANNER_TEXT                                                  \
  "7.0.14-44-morlane (user@host) (g++ (Debian 12.2.0-14+deb12u1) 12.2.0, " \
  "GNU ld (GNU Binutils for Debian) 2.40) #1 SMP preempt Thu Jan 1 "       \
  "00:00:00 UTC 2026"
#endif

const char build_banner[] = BUILD_BANNER_TEXT;
const u32 build_banner_hashed_words = (sizeof(build_banner) - 1) / 8;

static_assert(sizeof(build_banner) > 8, "the banner holds whole words");
