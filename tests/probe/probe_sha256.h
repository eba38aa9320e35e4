// SHA-256 for the probe (freestanding; also built for the host to test it).
#pragma once

#include "hw/types.h"

namespace probe {

struct Sha256 {
  u32 h[8];
  u8 block[64];
  u64 total;
  unsigned used;

  void init();
  void update(const u8* data, u64 len);
  void final(u8 digest[32]);
};

}  // namespace probe
