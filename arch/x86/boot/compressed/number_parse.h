// Number parsing for option values: no locale, no blanks skipped, overflow
// wraps.
#pragma once

#include "hw/types.h"

// Unsigned number in base (0: "0x" + hex digit gives 16, a leading 0 gives
// 8, else 10); *endp = first character not used.
EXTERN_C u64 simple_strtoull(const char* cp, char** endp, unsigned int base);
// The same with an optional leading '-'.
EXTERN_C s64 simple_strtoll(const char* cp, char** endp, unsigned int base);
// A size with an optional K, M, G, T, P or E suffix (powers of 1024).
EXTERN_C u64 memparse(const char* ptr, char** retptr);
