// Memory allocation.
#pragma once

#include "kcore/types.h"

struct kmem_cache;

extern "C" {
// Returns size bytes (zeroed with __GFP_ZERO) or null. cache may be null.
void* KCORE_FN(__kmalloc_cache_noprof)(kmem_cache* cache, gfp_t flags,
                                       size_t size);
void KCORE_FN(kfree)(const void* p);
}

inline void* kmalloc(size_t size, gfp_t flags) {
  return KCORE_FN(__kmalloc_cache_noprof)(nullptr, flags, size);
}
inline void* kzalloc(size_t size, gfp_t flags) {
  return KCORE_FN(__kmalloc_cache_noprof)(nullptr, flags | __GFP_ZERO, size);
}
