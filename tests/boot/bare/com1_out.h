// COM1 output of the bare-metal test programs (the Multiboot test loader
// and the probe kernel core): polled, with "\n" sent as "\r\n".
#pragma once

#include "hw/io.h"

namespace com1 {

inline constexpr u16 PORT = 0x3f8;

// 115200 baud, 8N1, no interrupts, FIFOs on.
inline void init() {
  hw::outb(PORT + 1, 0x00);  // no interrupts
  hw::outb(PORT + 3, 0x80);  // divisor latch
  hw::outb(PORT + 0, 0x01);  // 115200 baud
  hw::outb(PORT + 1, 0x00);
  hw::outb(PORT + 3, 0x03);  // 8N1
  hw::outb(PORT + 2, 0xc7);
  hw::outb(PORT + 4, 0x03);
}

inline void putc(char c) {
  for (int spin = 0; spin < 100000 && !(hw::inb(PORT + 5) & 0x20); ++spin) {
  }
  hw::outb(PORT, u8(c));
}

inline void puts(const char* s) {
  for (; *s; ++s) {
    if (*s == '\n') putc('\r');
    putc(*s);
  }
}

inline void put_hex(u64 v) {
  puts("0x");
  char buf[17];
  int n = 0;
  do {
    buf[n++] = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v);
  while (n) putc(buf[--n]);
}

inline void put_dec(u64 v) {
  char buf[21];
  int n = 0;
  do {
    buf[n++] = char('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) putc(buf[--n]);
}

}  // namespace com1
