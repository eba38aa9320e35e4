// The register frame the stub's exception entry stubs build on the stack,
// from the lowest address: the 15 saved general registers, the error code,
// then the processor's interrupt frame.
#pragma once

#include "hw/types.h"

struct pt_regs {
  u64 r15;
  u64 r14;
  u64 r13;
  u64 r12;
  u64 bp;
  u64 bx;
  u64 r11;
  u64 r10;
  u64 r9;
  u64 r8;
  u64 ax;
  u64 cx;
  u64 dx;
  u64 si;
  u64 di;
  u64 orig_ax;  // the error code
  u64 ip;
  u64 cs;
  u64 flags;
  u64 sp;
  u64 ss;
};
static_assert(sizeof(pt_regs) == 21 * 8);
static_assert(__builtin_offsetof(pt_regs, r15) == 0);
static_assert(__builtin_offsetof(pt_regs, bx) == 5 * 8);
static_assert(__builtin_offsetof(pt_regs, ax) == 10 * 8);
static_assert(__builtin_offsetof(pt_regs, di) == 14 * 8);
static_assert(__builtin_offsetof(pt_regs, orig_ax) == 15 * 8);
static_assert(__builtin_offsetof(pt_regs, ip) == 16 * 8);
static_assert(__builtin_offsetof(pt_regs, flags) == 18 * 8);
static_assert(__builtin_offsetof(pt_regs, ss) == 20 * 8);
