// The probe's block of pseudo-random data: generated at build time by
// probe_blob_gen and checked at boot against the same sequence.
#pragma once

#include "hw/types.h"

namespace probe {

inline constexpr u64 BLOB_SEED = 0x9e3779b97f4a7c15ull;

// xorshift64*: one 64-bit word per step, stored little-endian.
inline u64 blob_next(u64& state) {
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 0x2545f4914f6cdd1dull;
}

inline u8 blob_byte(u64& state, u64& word, unsigned& left) {
  if (left == 0) word = blob_next(state), left = 8;
  u8 b = u8(word);
  word >>= 8;
  --left;
  return b;
}

}  // namespace probe
