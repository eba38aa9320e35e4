// The stub's 0/1 memory comparison.
#pragma once

#include "hw/types.h"

// Whether the n bytes at a and b are equal.
inline bool bytes_equal(const void* a, const void* b, size_t n) {
  const u8* x = static_cast<const u8*>(a);
  const u8* y = static_cast<const u8*>(b);
  for (size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return false;
  return true;
}
