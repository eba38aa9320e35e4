// The BIOS data area words the stub reads: base memory and the EBDA segment.
#pragma once

#include "hw/phys.h"
#include "hw/types.h"

inline constexpr u64 BIOS_BASE_MEMORY_KB_ADDR = 0x413;  // KiB below 640 KiB
inline constexpr u64 BIOS_EBDA_SEGMENT_ADDR = 0x40e;

// A 16-bit word of low memory, read bytewise (BIOS data area words need not
// be aligned). The address is hidden from the optimiser, which takes small
// constant addresses for offsets from a null pointer.
inline u16 read_low_memory_word(u64 address) {
  asm("" : "+r"(address));
  const u8* p = hw::phys<const u8>(address);
  return static_cast<u16>(p[0] | (p[1] << 8));
}
