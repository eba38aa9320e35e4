#include "stub_memcpy.h"

#include "early_console.h"

namespace {
// An 8-byte unit at any alignment.
typedef u64 __attribute__((aligned(1), may_alias)) unaligned_u64;
}  // namespace

// The loops below must stay loops: turned into a call to memcpy or memmove
// they would call themselves (or a routine the image does not have).
__attribute__((optimize("no-tree-loop-distribute-patterns"))) void*
STUB_MEMCPY_SYMBOL(void* dst, const void* src, size_t n) {
  u8* d = static_cast<u8*>(dst);
  const u8* s = static_cast<const u8*>(src);
  const uintptr_t da = reinterpret_cast<uintptr_t>(d);
  const uintptr_t sa = reinterpret_cast<uintptr_t>(s);

  if (sa < da && da - sa < n) {
    // The destination starts inside the source: a forward copy would read
    // bytes it has already overwritten. Copy from the end instead.
    econ_warn(STUB_MEMCPY_OVERLAP_WARNING);
    for (size_t i = n; i-- > 0;) d[i] = s[i];
    return dst;
  }

  size_t units = n / 8;
  while (units-- > 0) {
    *reinterpret_cast<unaligned_u64*>(d) =
        *reinterpret_cast<const unaligned_u64*>(s);
    d += 8;
    s += 8;
  }
  for (size_t rest = n % 8; rest-- > 0;) *d++ = *s++;
  return dst;
}
