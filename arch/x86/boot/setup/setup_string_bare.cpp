/*
 * Plain byte loops for the C memory and string routines. memcpy copies upwards and does not cater
 * for a destination that overlaps the source's later bytes.
 */
#include "setup_string.h"

void* memcpy(void* dst, const void* src, size_t n) {
  u8* d = static_cast<u8*>(dst);
  const u8* s = static_cast<const u8*>(src);
  while (n--) *d++ = *s++;
  return dst;
}

void* memset(void* dst, int c, size_t n) {
  u8* d = static_cast<u8*>(dst);
  while (n--) *d++ = static_cast<u8>(c);
  return dst;
}

int memcmp(const void* a, const void* b, size_t n) {
  const u8* x = static_cast<const u8*>(a);
  const u8* y = static_cast<const u8*>(b);
  for (; n; --n, ++x, ++y)
    if (*x != *y) return *x - *y;
  return 0;
}

size_t strlen(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

int strncmp(const char* a, const char* b, size_t n) {
  for (; n; --n, ++a, ++b) {
    // Unsigned comparison puts 0x80 after 0x7f even where char is signed.
    const u8 x = static_cast<u8>(*a), y = static_cast<u8>(*b);
    if (x != y) return x - y;
    if (!x) break;
  }
  return 0;
}
