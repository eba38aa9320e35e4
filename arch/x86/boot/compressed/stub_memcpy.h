// The stub's memcpy: copies forward, except when the destination starts
// inside the source, where a forward copy would overwrite bytes before they
// are read; that case is copied backwards and reported on the early console
// with "Avoiding potentially unsafe overlapping memcpy()!".
//
// In the image this is the one memcpy (also the one the compiler calls). In
// host builds it must not replace the C library's, so it is linked as
// stub_memcpy and every call to memcpy in code that includes this header is
// routed to it.
#pragma once

#include "hw/types.h"

#if defined(HW_HOST)
// The C library's declarations first, so the macro below never rewrites them.
#include <string.h>

#include <cstring>
EXTERN_C void* stub_memcpy(void* dst, const void* src, size_t n);
#define memcpy(dst, src, n) stub_memcpy((dst), (src), (n))
// So that std::memcpy(...) in the same file compiles and means the same.
namespace std {
using ::stub_memcpy;
}
#define STUB_MEMCPY_SYMBOL stub_memcpy
#else
EXTERN_C void* memcpy(void* dst, const void* src, size_t n);
#define STUB_MEMCPY_SYMBOL memcpy
#endif

inline constexpr const char STUB_MEMCPY_OVERLAP_WARNING[] =
    "Avoiding potentially unsafe overlapping memcpy()!";
