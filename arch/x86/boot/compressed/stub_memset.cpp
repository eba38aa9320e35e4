#include "stub_memset.h"

// The loops below must stay loops: turned into a call to memset or memmove
// they would call themselves.
#define STUB_PLAIN_LOOPS \
  __attribute__((optimize("no-tree-loop-distribute-patterns")))

STUB_PLAIN_LOOPS void* STUB_MEMSET_SYMBOL(void* dst, int c, size_t n) {
  u8* d = static_cast<u8*>(dst);
  const u8 v = static_cast<u8>(c);
  for (size_t i = 0; i < n; ++i) d[i] = v;
  return dst;
}

STUB_PLAIN_LOOPS void* STUB_MEMMOVE_SYMBOL(void* dst, const void* src,
                                           size_t n) {
  u8* d = static_cast<u8*>(dst);
  const u8* s = static_cast<const u8*>(src);
  const uintptr_t da = reinterpret_cast<uintptr_t>(d);
  const uintptr_t sa = reinterpret_cast<uintptr_t>(s);
  if (da > sa && da - sa < n) {
    // The destination starts inside the source: copy from the end.
    for (size_t i = n; i-- > 0;) d[i] = s[i];
  } else {
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
  }
  return dst;
}
