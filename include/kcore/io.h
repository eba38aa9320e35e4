// Port I/O for modules: plain in/out instructions (value first, then port).
// Host code gets the same names on top of the platform simulation.
#pragma once

#include "hw/io.h"
#include "kcore/types.h"

// Single transfers: the platform layer's in/out (instructions in a module,
// the simulation in host code), with the value first.
inline void outb(u8 v, u16 port) { hw::outb(port, v); }
// The arguments swap places here because hw::outw takes the port first. Both are u16, so a call
// with them reversed still compiles and writes to the wrong port.
inline void outw(u16 v, u16 port) { hw::outw(port, v); }
inline void outl(u32 v, u16 port) { hw::outl(port, v); }
inline u8 inb(u16 port) { return hw::inb(port); }
inline u16 inw(u16 port) { return hw::inw(port); }
inline u32 inl(u16 port) { return hw::inl(port); }

#if defined(KMODULE)

// The instruction advances RDI and counts RCX down to zero, so both are in-out operands. The
// memory clobber tells the compiler that the buffer behind addr has changed.
inline void insb(u16 port, void* addr, unsigned long count) {
  asm volatile("rep insb" : "+D"(addr), "+c"(count) : "d"(port) : "memory");
}
// count is in 16-bit units, not bytes: 757 fills 1514 bytes.
inline void insw(u16 port, void* addr, unsigned long count) {
  asm volatile("rep insw" : "+D"(addr), "+c"(count) : "d"(port) : "memory");
}
inline void insl(u16 port, void* addr, unsigned long count) {
  asm volatile("rep insl" : "+D"(addr), "+c"(count) : "d"(port) : "memory");
}
// The memory clobber makes the compiler finish pending stores to the buffer before the instruction
// reads it.
inline void outsb(u16 port, const void* addr, unsigned long count) {
  asm volatile("rep outsb" : "+S"(addr), "+c"(count) : "d"(port) : "memory");
}
inline void outsw(u16 port, const void* addr, unsigned long count) {
  asm volatile("rep outsw" : "+S"(addr), "+c"(count) : "d"(port) : "memory");
}
inline void outsl(u16 port, const void* addr, unsigned long count) {
  asm volatile("rep outsl" : "+S"(addr), "+c"(count) : "d"(port) : "memory");
}

#else

// The count is tested before it is decremented, so zero transfers nothing, as with the rep prefix.
// The port stays fixed while the pointer advances.
inline void insb(u16 port, void* addr, unsigned long count) {
  for (u8* p = static_cast<u8*>(addr); count--;) *p++ = hw::inb(port);
}
inline void insw(u16 port, void* addr, unsigned long count) {
  for (u16* p = static_cast<u16*>(addr); count--;) *p++ = hw::inw(port);
}
inline void insl(u16 port, void* addr, unsigned long count) {
  for (u32* p = static_cast<u32*>(addr); count--;) *p++ = hw::inl(port);
}
inline void outsb(u16 port, const void* addr, unsigned long count) {
  for (const u8* p = static_cast<const u8*>(addr); count--;)
    hw::outb(port, *p++);
}
inline void outsw(u16 port, const void* addr, unsigned long count) {
  for (const u16* p = static_cast<const u16*>(addr); count--;)
    hw::outw(port, *p++);
}
// Each step sends four bytes, so a count of 3 consumes 12 bytes of the buffer.
inline void outsl(u16 port, const void* addr, unsigned long count) {
  for (const u32* p = static_cast<const u32*>(addr); count--;)
    hw::outl(port, *p++);
}

#endif
