// The machine state probe_entry records before it changes anything, as its
// assembly lays it out.
#pragma once

#include "hw/types.h"

namespace probe {

struct EntryState {
  u64 cr0, cr3, cr4, efer, rflags, rsi, load_phys;
  u16 idt_limit;
  u64 idt_base;
  u16 cs, ds, es, ss, fs, gs;
  u16 gdt_limit;
  u64 gdt_base;
  u64 rsp;  // before the probe pushed anything
} __attribute__((packed));
static_assert(__builtin_offsetof(EntryState, load_phys) == 48);
static_assert(__builtin_offsetof(EntryState, idt_limit) == 56);
static_assert(__builtin_offsetof(EntryState, cs) == 66);
static_assert(__builtin_offsetof(EntryState, gs) == 76);
static_assert(__builtin_offsetof(EntryState, gdt_limit) == 78);
static_assert(__builtin_offsetof(EntryState, rsp) == 88);
static_assert(sizeof(EntryState) <= 96);

}  // namespace probe

extern "C" probe::EntryState probe_entry_state;
