// The stub's bounded formatter: a subset of the printf conversions that
// converts UTF-16 text ("%ls", "%lc") to UTF-8 and prints decimal numbers
// without 64-bit division.
//
// Directives: "%" then flags ("-", "+", " ", "#", "0"), a width (digits or
// "*"), a precision ("." then digits or "*"), a length modifier ("hh", "h",
// "l", "ll") and one of the conversions d i u o x X p c s; "%%" prints "%".
// Any other directive ends the output there. Only positions below `size`
// are written, the text is terminated whenever `size` is not 0, a UTF-8
// character that would not fit whole before the terminator is not stored,
// and the result is the length of the complete output.
//
// In the image these are the one vsnprintf and snprintf. In host builds they
// must not replace the C library's, so they are linked as stub_vsnprintf and
// stub_snprintf, and calls in code that includes this header go to them.
#pragma once

#include <stdarg.h>

#include "hw/types.h"

#if defined(HW_HOST)
// The C library's declarations first, so the macros below never rewrite
// them.
#include <stdio.h>

#include <cstdio>
EXTERN_C int stub_vsnprintf(char* buf, size_t size, const char* fmt,
                            va_list args);
EXTERN_C int stub_snprintf(char* buf, size_t size, const char* fmt, ...);
#define vsnprintf(...) stub_vsnprintf(__VA_ARGS__)
#define snprintf(...) stub_snprintf(__VA_ARGS__)
#define STUB_VSNPRINTF_SYMBOL stub_vsnprintf
#define STUB_SNPRINTF_SYMBOL stub_snprintf
#else
EXTERN_C int vsnprintf(char* buf, size_t size, const char* fmt, va_list args);
EXTERN_C int snprintf(char* buf, size_t size, const char* fmt, ...);
#define STUB_VSNPRINTF_SYMBOL vsnprintf
#define STUB_SNPRINTF_SYMBOL snprintf
#endif
