// The string functions of the UEFI stub.
//
// In the image these are the one strlen, strnlen, strcmp, strncmp and strstr
// (the compiler may call them too). In host builds they must not replace the
// C library's, so they are linked with a stub_ prefix, and calls in code that
// includes this header go to them.
#pragma once

#include "hw/types.h"

#if defined(HW_HOST)
// The C library's declarations first, so the macros below never rewrite
// them.
#include <string.h>

#include <cstring>
EXTERN_C size_t stub_strlen(const char* s);
EXTERN_C size_t stub_strnlen(const char* s, size_t limit);
EXTERN_C int stub_strcmp(const char* a, const char* b);
EXTERN_C int stub_strncmp(const char* a, const char* b, size_t n);
EXTERN_C char* stub_strstr(const char* haystack, const char* needle);
#define strlen(s) stub_strlen(s)
#define strnlen(s, n) stub_strnlen((s), (n))
#define strcmp(a, b) stub_strcmp((a), (b))
#define strncmp(a, b, n) stub_strncmp((a), (b), (n))
#define strstr(h, n) stub_strstr((h), (n))
#define STUB_STRING_SYMBOL(name) stub_##name
#else
EXTERN_C size_t strlen(const char* s);
EXTERN_C size_t strnlen(const char* s, size_t limit);
EXTERN_C int strcmp(const char* a, const char* b);
EXTERN_C int strncmp(const char* a, const char* b, size_t n);
EXTERN_C char* strstr(const char* haystack, const char* needle);
#define STUB_STRING_SYMBOL(name) name
#endif
