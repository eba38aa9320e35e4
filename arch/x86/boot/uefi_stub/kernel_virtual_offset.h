// The virtual offset the UEFI stub chooses for the kernel core: a 2 MiB
// step from 16 MiB up to 1 GiB less the kernel core's span, picked by the
// upper half of the placement seed, so that the whole core stays below
// 1 GiB of virtual offset.
#pragma once

#include "hw/types.h"

inline constexpr u64 VIRT_OFFSET_BASE = 0x1000000;
// 1 GiB less the base: the room the offset and the core share.
inline constexpr u64 VIRT_OFFSET_ROOM = 0x3f000000;
inline constexpr u64 VIRT_OFFSET_ALIGN = 0x200000;

// A kernel core at least VIRT_OFFSET_ROOM long would make the room negative
// and the product wrap; the image build refuses such a core (see
// core_layout_check.cpp beside the image's link script).
constexpr bool kernel_span_fits_virtual_room(u64 kernel_span) {
  return kernel_span < VIRT_OFFSET_ROOM;
}

// 0x1000000 + ((room - span) * (seed >> 32)) >> 32, rounded down to 2 MiB:
// the product of a number below 2^30 and one below 2^32 cannot overflow.
constexpr u64 randomized_virtual_offset(u64 seed, u64 kernel_span) {
  const u64 room = VIRT_OFFSET_ROOM - kernel_span;
  const u64 offset = VIRT_OFFSET_BASE + ((room * (seed >> 32)) >> 32);
  return offset & ~(VIRT_OFFSET_ALIGN - 1);
}
