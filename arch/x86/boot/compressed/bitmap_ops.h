// Bit operations over arrays of 64-bit words: bit i is bit (i mod 64) of
// word i / 64. Whole words are handled at a time, the first and last word
// masked, so no bit outside the range is changed.
#pragma once

#include "hw/types.h"

// Set or clear bits [start, start + len); nothing when len <= 0.
EXTERN_C void __bitmap_set(u64* bitmap, u32 start, int len);
EXTERN_C void __bitmap_clear(u64* bitmap, u32 start, int len);
// The first set (clear) bit at or after start, or nbits when there is none
// below nbits (also when start >= nbits).
EXTERN_C u64 _find_next_bit(const u64* bitmap, u64 nbits, u64 start);
EXTERN_C u64 _find_next_zero_bit(const u64* bitmap, u64 nbits, u64 start);
