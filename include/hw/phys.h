// The one way from a physical address to a pointer. On bare metal the boot
// code runs identity-mapped, so this is a cast. In host builds it adds the
// base of the simulated physical memory (0 unless a test sets an arena), so
// tests either pass host addresses directly or small physical addresses
// inside their arena.
#pragma once

#include "hw/types.h"

namespace hw {

#if defined(HW_BARE_METAL)

template <typename T>
inline T* phys(u64 address) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}
template <typename T>
inline u64 phys_addr(const T* p) {
  return static_cast<u64>(reinterpret_cast<uintptr_t>(p));
}

// Reads the byte at address for what the read does to the machine (the
// value is dropped; the compiler keeps the read).
inline void touch_byte(u64 address) { (void)*phys<volatile u8>(address); }

#else

extern uintptr_t sim_phys_base;

template <typename T>
inline T* phys(u64 address) {
  return reinterpret_cast<T*>(sim_phys_base + static_cast<uintptr_t>(address));
}
template <typename T>
inline u64 phys_addr(const T* p) {
  return static_cast<u64>(reinterpret_cast<uintptr_t>(p) - sim_phys_base);
}

// The simulation sees every touch before the byte is read.
void touch_byte(u64 address);

#endif

}  // namespace hw
