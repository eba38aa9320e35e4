// Port I/O. Bare metal: in/out instructions. Host: dispatched by the
// simulation to the device model registered for the port (tests/sim).
#pragma once

#include "hw/types.h"

namespace hw {

#if defined(HW_BARE_METAL)

inline void outb(u16 port, u8 v) {
  asm volatile("outb %0, %1" ::"a"(v), "Nd"(port));
}
inline void outw(u16 port, u16 v) {
  asm volatile("outw %0, %1" ::"a"(v), "Nd"(port));
}
inline void outl(u16 port, u32 v) {
  asm volatile("outl %0, %1" ::"a"(v), "Nd"(port));
}
inline u8 inb(u16 port) {
  u8 v;
  asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
inline u16 inw(u16 port) {
  u16 v;
  asm volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
inline u32 inl(u16 port) {
  u32 v;
  asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
// A write to an unused port: a short delay on PC hardware.
inline void io_delay() { outb(0x80, 0); }

#else

void outb(u16 port, u8 v);
void outw(u16 port, u16 v);
void outl(u16 port, u32 v);
u8 inb(u16 port);
u16 inw(u16 port);
u32 inl(u16 port);
inline void io_delay() { outb(0x80, 0); }

#endif

}  // namespace hw
