// The stub's memset and memmove: small freestanding loops for the code the
// compiler emits calls into (zeroing records, copying structs) and for the
// stub's own use.
//
// In the image they are the one memset and memmove. In host builds they must
// not replace the C library's, so they are linked as stub_memset and
// stub_memmove and reached by those names.
#pragma once

#include "hw/types.h"

#if defined(HW_HOST)
EXTERN_C void* stub_memset(void* dst, int c, size_t n);
EXTERN_C void* stub_memmove(void* dst, const void* src, size_t n);
#define STUB_MEMSET_SYMBOL stub_memset
#define STUB_MEMMOVE_SYMBOL stub_memmove
#else
EXTERN_C void* memset(void* dst, int c, size_t n);
EXTERN_C void* memmove(void* dst, const void* src, size_t n);
#define STUB_MEMSET_SYMBOL memset
#define STUB_MEMMOVE_SYMBOL memmove
#endif
