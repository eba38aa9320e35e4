/*
 * Byte-by-byte string routines that need no C library; STUB_STRING_SYMBOL picks the linked name,
 * so the same bodies serve image and host builds.
 */
#include "stub_string.h"

// Plain loops: the compiler must not turn them into calls of themselves
// (g++, which builds the image; clang builds only host fuzzers).
#if defined(__clang__)
#define STUB_PLAIN_LOOPS
#else
#define STUB_PLAIN_LOOPS \
  __attribute__((optimize("no-tree-loop-distribute-patterns")))
#endif

STUB_PLAIN_LOOPS size_t STUB_STRING_SYMBOL(strlen)(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

STUB_PLAIN_LOOPS size_t STUB_STRING_SYMBOL(strnlen)(const char* s,
                                                    size_t limit) {
  size_t n = 0;
  while (n < limit && s[n]) ++n;
  return n;
}

int STUB_STRING_SYMBOL(strcmp)(const char* a, const char* b) {
  for (;; ++a, ++b) {
    // Compared as unsigned bytes, so 0x80 sorts after 0x7f even where char is signed.
    const u8 x = static_cast<u8>(*a), y = static_cast<u8>(*b);
    if (x != y) return x < y ? -1 : 1;
    if (!x) return 0;
  }
}

int STUB_STRING_SYMBOL(strncmp)(const char* a, const char* b, size_t n) {
  for (; n; --n, ++a, ++b) {
    const u8 x = static_cast<u8>(*a), y = static_cast<u8>(*b);
    if (x != y) return x < y ? -1 : 1;
    // Equal bytes that are both NUL end both strings before n runs out.
    if (!x) break;
  }
  return 0;
}

char* STUB_STRING_SYMBOL(strstr)(const char* haystack, const char* needle) {
  if (!*needle) return const_cast<char*>(haystack);
  for (; *haystack; ++haystack) {
    size_t i = 0;
    while (needle[i] && haystack[i] == needle[i]) ++i;
    // The whole needle matched here. A haystack that ends early mismatches at its NUL, so the
    // inner loop never reads beyond it.
    if (!needle[i]) return const_cast<char*>(haystack);
  }
  return nullptr;
}
