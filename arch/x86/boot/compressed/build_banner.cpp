// The build banner. The build may replace the text by defining
// BUILD_BANNER_TEXT (a string literal) for this file.
#include "build_banner.h"

#ifndef BUILD_BANNER_TEXT
#define BUILD_BANNER_TEXT                                                   \
  "7.0.14-44-morlane (builder@buildhost.morlane.example.org) (g++ (Debian " \
  "12.2.0-14) 12.2.0, GNU ld (GNU Binutils for Debian) 2.40) #12 SMP "      \
  "preempt Fri Dec 18 09:00:00 UTC 2026"
#endif

const char build_banner[] = BUILD_BANNER_TEXT;

static_assert(sizeof(build_banner) > BUILD_BANNER_HASHED_WORDS * 8,
              "the entropy mix reads the banner's leading words");
