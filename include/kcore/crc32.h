// CRC-32 and bit reversal.
#pragma once

#include "kcore/types.h"

extern "C" {
// Reflected CRC-32 (polynomial 0xEDB88320), no final inversion.
u32 KCORE_FN(crc32_le)(u32 crc, const unsigned char* p, size_t len);
extern const u8 KCORE_FN(byte_rev_table)[256];
}

inline u8 bitrev8(u8 b) { return KCORE_FN(byte_rev_table)[b]; }
inline u16 bitrev16(u16 x) {
  return static_cast<u16>((bitrev8(x & 0xff) << 8) | bitrev8(x >> 8));
}
inline u32 bitrev32(u32 x) {
  return (static_cast<u32>(bitrev16(x & 0xffff)) << 16) | bitrev16(x >> 16);
}
