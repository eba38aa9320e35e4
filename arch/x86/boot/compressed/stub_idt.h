// The stub's own interrupt descriptor table on the boot-protocol road: a
// first table that only answers #VC, a full table with the page-fault, NMI
// and #VC handlers, and the unloading of both before the kernel core runs.
#pragma once

#include "hw/types.h"
#include "pt_regs.h"

// Type, privilege and presence of an x86-64 gate.
struct idt_bits {
  u16 ist : 3;
  u16 zero : 5;
  u16 type : 5;
  u16 dpl : 2;
  u16 p : 1;
};
static_assert(sizeof(idt_bits) == 2);

// One 16-byte x86-64 interrupt or trap gate.
struct gate_struct {
  u16 offset_low;  // handler bits 0-15
  u16 segment;
  idt_bits bits;
  u16 offset_middle;  // handler bits 16-31
  u32 offset_high;    // handler bits 32-63
  u32 reserved;
};
static_assert(sizeof(gate_struct) == 16);
static_assert(__builtin_offsetof(gate_struct, segment) == 2);
static_assert(__builtin_offsetof(gate_struct, bits) == 4);
static_assert(__builtin_offsetof(gate_struct, offset_middle) == 6);
static_assert(__builtin_offsetof(gate_struct, offset_high) == 8);
static_assert(__builtin_offsetof(gate_struct, reserved) == 12);

// The operand of LIDT.
struct __attribute__((packed)) desc_ptr {
  u16 size;
  u64 address;
};
static_assert(sizeof(desc_ptr) == 10);
static_assert(__builtin_offsetof(desc_ptr, address) == 2);

inline constexpr int STUB_IDT_ENTRIES = 32;
inline constexpr u16 GATE_TRAP = 15;
inline constexpr u16 STUB_CODE_SELECTOR = 0x10;
inline constexpr u16 STUB_GATE_BITS = 0x8f00;  // present, DPL 0, trap, IST 0

inline constexpr int X86_TRAP_NMI = 2;
inline constexpr int X86_TRAP_PF = 14;
inline constexpr int X86_TRAP_VC = 29;

// Both are set up before the stub moves itself, so they live in
// initialised data (zero in the image, size 511).
EXTERN_C gate_struct stub_idt[STUB_IDT_ENTRIES];
EXTERN_C desc_ptr stub_idt_pointer;

// NMIs taken since the stub started.
EXTERN_C u32 early_nmi_count;

// The gate the stub writes for handler: segment 0x10, bits 0x8f00.
gate_struct stub_gate(u64 handler);
// Write the gate for handler at vector.
void set_stub_gate(int vector, u64 handler);

EXTERN_C void install_first_idt();
EXTERN_C void install_full_idt();
EXTERN_C void drop_early_traps();
EXTERN_C void count_early_nmi(pt_regs* regs, u64 error_code);

// Assembly entry stubs: save a pt_regs frame, call the handler with
// (frame, error code), restore and IRETQ.
// Declared hidden so the stub takes their addresses PC-relative (it runs
// before any relocation of its own).
#define ENTRY_STUB_DECL EXTERN_C __attribute__((visibility("hidden"))) void
ENTRY_STUB_DECL pf_entry_stub();
ENTRY_STUB_DECL nmi_entry_stub();
ENTRY_STUB_DECL vc_entry_stub_first();
ENTRY_STUB_DECL vc_entry_stub_full();
#undef ENTRY_STUB_DECL
