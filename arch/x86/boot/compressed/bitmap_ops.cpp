#include "bitmap_ops.h"

namespace {

constexpr u64 ALL_ONES = ~0ull;

// Applies `op(word, mask)` to every word of [start, start + len) with the
// bits outside the range masked off.
template <class Op>
void for_each_masked_word(u64* bitmap, u64 start, u64 len, Op op) {
  if (len == 0) return;
  const u64 last_bit = start + len - 1;
  const u64 first = start / 64, last = last_bit / 64;
  for (u64 w = first; w <= last; ++w) {
    u64 mask = ALL_ONES;
    if (w == first) mask &= ALL_ONES << (start % 64);
    if (w == last) mask &= ALL_ONES >> (63 - last_bit % 64);
    op(bitmap[w], mask);
  }
}

// The first bit at or after start whose value is 1 after XOR with `flip`
// (0 finds set bits, all ones finds clear bits).
u64 find_next(const u64* bitmap, u64 nbits, u64 start, u64 flip) {
  if (start >= nbits) return nbits;
  u64 w = start / 64;
  u64 word = (bitmap[w] ^ flip) & (ALL_ONES << (start % 64));
  while (word == 0) {
    ++w;
    if (w >= (nbits + 63) / 64) return nbits;
    word = bitmap[w] ^ flip;
  }
  const u64 bit = w * 64 + static_cast<u64>(__builtin_ctzll(word));
  return bit < nbits ? bit : nbits;
}

}  // namespace

void __bitmap_set(u64* bitmap, u32 start, int len) {
  if (len <= 0) return;
  for_each_masked_word(bitmap, start, static_cast<u64>(len),
                       [](u64& word, u64 mask) { word |= mask; });
}

void __bitmap_clear(u64* bitmap, u32 start, int len) {
  if (len <= 0) return;
  for_each_masked_word(bitmap, start, static_cast<u64>(len),
                       [](u64& word, u64 mask) { word &= ~mask; });
}

u64 _find_next_bit(const u64* bitmap, u64 nbits, u64 start) {
  return find_next(bitmap, nbits, start, 0);
}

u64 _find_next_zero_bit(const u64* bitmap, u64 nbits, u64 start) {
  return find_next(bitmap, nbits, start, ALL_ONES);
}
