// The bit helpers against a bit-by-bit oracle, at and across word
// boundaries.
#include "bitmap_ops.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

constexpr u64 WORDS = 4;
constexpr u64 BITS = WORDS * 64;

bool bit(const std::vector<u64>& map, u64 i) {
  return (map[i / 64] >> (i % 64)) & 1;
}

TEST(BitmapOps, SetAndClearChangeExactlyTheirRange) {
  struct Op {
    u32 start;
    int len;
  };
  // The edges: {63, 2} straddles the first word boundary, {0, 64} and {64, 64} fill exactly one
  // word, {191, 65} runs from the last bit of the third word to bit 255, and {130, 0} and {5, -3}
  // must change nothing.
  std::vector<Op> ops = {{0, 64},  {63, 2},  {64, 64}, {1, 126},
                         {60, 8},  {0, 256}, {130, 0}, {5, -3},
                         {127, 1}, {128, 1}, {191, 65}};
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    const u32 start = rng() % BITS;
    // The modulus keeps start + len within the 256 bits: start 255 allows only lengths 0 and 1.
    ops.push_back({start, static_cast<int>(rng() % (BITS - start + 1))});
  }
  for (const bool set : {true, false}) {
    // Reseeded for each pass, so setting and clearing start from the same maps.
    std::mt19937 fill(11);
    for (const Op& op : ops) {
      // One guard word past the bits in use must never change.
      std::vector<u64> map(WORDS + 1);
      for (auto& w : map) w = (u64{fill()} << 32) | fill();
      const std::vector<u64> before = map;
      if (set)
        __bitmap_set(map.data(), op.start, op.len);
      else
        __bitmap_clear(map.data(), op.start, op.len);
      for (u64 i = 0; i < BITS; ++i) {
        const bool inside = op.len > 0 && i >= op.start &&
                            i < op.start + static_cast<u64>(op.len);
        const bool want = inside ? set : bit(before, i);
        ASSERT_EQ(bit(map, i), want)
            << (set ? "set" : "clear") << " start " << op.start << " len "
            << op.len << " bit " << i;
      }
      EXPECT_EQ(map[WORDS], before[WORDS]);
    }
  }
}

TEST(BitmapOps, FindNextSetAndClearBitMatchTheOracle) {
  std::mt19937 rng(3);
  // The third row has bits 63, 64 and 255 set, and the fourth is its complement, so both searches
  // meet a hit on each side of a word boundary.
  std::vector<std::vector<u64>> patterns = {
      {0, 0, 0, 0},
      {~0ull, ~0ull, ~0ull, ~0ull},
      {1ull << 63, 1, 0, 1ull << 63},
      {~(1ull << 63), ~1ull, ~0ull, ~(1ull << 63)},
  };
  for (int i = 0; i < 8; ++i)
    patterns.push_back({rng() | (u64{rng()} << 32), rng() & rng(), ~u64{rng()},
                        u64{rng()} << 17});
  for (const auto& map : patterns) {
    for (const u64 nbits : {0ull, 1ull, 63ull, 64ull, 65ull, 130ull, 256ull}) {
      // Going two past nbits checks that a start at or beyond the end returns nbits.
      for (u64 start = 0; start <= nbits + 2; ++start) {
        u64 set = nbits, clear = nbits;
        // Walks down from nbits - 1 to start, so the last write leaves the lowest set and the
        // lowest clear index; whichever kind is not found keeps nbits.
        for (u64 i = nbits; i-- > start;) (bit(map, i) ? set : clear) = i;
        ASSERT_EQ(_find_next_bit(map.data(), nbits, start), set)
            << "nbits " << nbits << " start " << start;
        ASSERT_EQ(_find_next_zero_bit(map.data(), nbits, start), clear)
            << "nbits " << nbits << " start " << start;
      }
    }
  }
}

}  // namespace
