// Byte-string routines of the setup: the C library's in host builds, the
// setup's own (setup_string_bare.cpp) on bare metal.
#pragma once

#include "hw/types.h"

#if defined(HW_BARE_METAL)
EXTERN_C void* memcpy(void* dst, const void* src, size_t n);
EXTERN_C void* memset(void* dst, int c, size_t n);
EXTERN_C int memcmp(const void* a, const void* b, size_t n);
EXTERN_C size_t strlen(const char* s);
EXTERN_C int strncmp(const char* a, const char* b, size_t n);
#else
#include <string.h>
#endif
