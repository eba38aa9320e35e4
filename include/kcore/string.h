// Text formatting and parsing, strings and memory.
#pragma once

#include "kcore/types.h"

extern "C" {
int KCORE_FN(sprintf)(char* buf, const char* fmt, ...) KCORE_PRINTF(2, 3);
int KCORE_FN(snprintf)(char* buf, size_t size, const char* fmt, ...)
    KCORE_PRINTF(3, 4);
int KCORE_FN(scnprintf)(char* buf, size_t size, const char* fmt, ...)
    KCORE_PRINTF(3, 4);
// Returns the number of fields converted.
int KCORE_FN(sscanf)(const char* buf, const char* fmt, ...)
    __attribute__((format(scanf, 2, 3)));
size_t KCORE_FN(strnlen)(const char* s, size_t maxlen);
size_t KCORE_FN(strlen)(const char* s);
int KCORE_FN(strcmp)(const char* a, const char* b);
int KCORE_FN(strncmp)(const char* a, const char* b, size_t n);
// Copies at most size - 1 bytes and terminates; returns the length copied
// or -E2BIG when src did not fit.
ssize_t KCORE_FN(sized_strscpy)(char* dst, const char* src, size_t size);
void* KCORE_FN(memcpy)(void* dst, const void* src, size_t n);
void* KCORE_FN(memmove)(void* dst, const void* src, size_t n);
void* KCORE_FN(memset)(void* s, int c, size_t n);
int KCORE_FN(memcmp)(const void* a, const void* b, size_t n);
}

#define strscpy(dst, src, size) KCORE_FN(sized_strscpy)((dst), (src), (size))
