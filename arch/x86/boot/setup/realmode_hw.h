// The 16-bit setup's view of the machine: BIOS calls, memory reached
// through a segment, the setup's own segment, and the few instructions of
// the protected-mode switch. On bare metal these are inline assembly or the
// routines in bios_call.S and pm_jump.S; host tests link a simulation with a
// scripted BIOS and a 1 MiB + 64 KiB memory (tests/unit/setup16).
// Port I/O, CPUID, MSRs and the interrupt flag come from include/hw.
#pragma once

#include "hw/types.h"

namespace setup16 {

// The register image passed to and returned by a BIOS call: 32-bit EDI,
// ESI, EBP, ESP (ignored), EBX, EDX, ECX, EAX, then 16-bit GS, FS, ES, DS,
// then 32-bit EFLAGS (the order bios_call.S pops and pushes them in).
struct bios_regs {
  union {
    struct {
      u32 edi, esi, ebp, _esp, ebx, edx, ecx, eax;
      u16 gs, fs, es, ds;
      u32 eflags;
    };
    struct {
      u16 di, hdi, si, hsi, bp, hbp, _sp, _hsp;
      u16 bx, hbx, dx, hdx, cx, hcx, ax, hax;
      u16 gs16, fs16, es16, ds16;
      u16 flags, hflags;
    };
    struct {
      u8 dil, dih, edi2, edi3, sil, sih, esi2, esi3;
      u8 bpl, bph, ebp2, ebp3, spl_, sph_, esp2, esp3;
      u8 bl, bh, ebx2, ebx3, dl, dh, edx2, edx3;
      u8 cl, ch, ecx2, ecx3, al, ah, eax2, eax3;
    };
  };
};
static_assert(sizeof(bios_regs) == 44);
static_assert(__builtin_offsetof(bios_regs, eax) == 28);
static_assert(__builtin_offsetof(bios_regs, gs) == 32);
static_assert(__builtin_offsetof(bios_regs, ds) == 38);
static_assert(__builtin_offsetof(bios_regs, eflags) == 40);
static_assert(__builtin_offsetof(bios_regs, ah) == 29);

inline constexpr u32 EFLAGS_CF = 0x0001;

// Execute INT int_no with the registers of *in; *out (when not null)
// receives every register and EFLAGS afterwards. The interrupt flag is
// the caller's during the call and after it, whatever *in holds.
EXTERN_C void intcall(u8 int_no, const bios_regs* in, bios_regs* out);

// A real-mode address.
struct far_ptr {
  u16 seg;
  u16 off;
};

#if defined(HW_BARE_METAL)

inline u16 setup_segment() {
  u16 s;
  asm volatile("movw %%ds, %0" : "=rm"(s));
  return s;
}
// Code and data of the setup share one segment whose offsets equal link
// addresses.
inline far_ptr far_of(const void* p) {
  return {setup_segment(), static_cast<u16>(reinterpret_cast<uintptr_t>(p))};
}
inline u8* setup_ptr(u16 offset) {
  return reinterpret_cast<u8*>(static_cast<uintptr_t>(offset));
}
inline u16 read_fs() {
  u16 s;
  asm volatile("movw %%fs, %0" : "=rm"(s));
  return s;
}
inline u16 read_gs() {
  u16 s;
  asm volatile("movw %%gs, %0" : "=rm"(s));
  return s;
}

#define SETUP16_SEG_ACCESS(bits, suffix)                                     \
  inline u##bits seg_read##bits(u16 seg, u16 off) {                          \
    u##bits v;                                                               \
    asm volatile("movw %w1, %%fs\n\tmov" suffix " %%fs:(%2), %0"             \
                 : "=r"(v)                                                   \
                 : "r"(seg), "r"(static_cast<u32>(off))                      \
                 : "memory");                                                \
    return v;                                                                \
  }                                                                          \
  inline void seg_write##bits(u16 seg, u16 off, u##bits v) {                 \
    asm volatile("movw %w0, %%fs\n\tmov" suffix " %1, %%fs:(%2)" ::"r"(seg), \
                 "r"(v), "r"(static_cast<u32>(off))                          \
                 : "memory");                                                \
  }
SETUP16_SEG_ACCESS(8, "b")
SETUP16_SEG_ACCESS(16, "w")
SETUP16_SEG_ACCESS(32, "l")
#undef SETUP16_SEG_ACCESS

inline u32 stack_pointer() {
  u32 sp;
  asm volatile("movl %%esp, %0" : "=r"(sp));
  return sp;
}

// LIDT of {limit 0, base 0}.
inline void load_null_idt() {
  static const struct __attribute__((packed)) {
    u16 limit;
    u32 base;
  } null_idt = {0, 0};
  asm volatile("lidtl %0" ::"m"(null_idt));
}
struct __attribute__((packed)) gdt_pointer {
  u16 limit;
  u32 base;
};
inline void load_gdt(const gdt_pointer* p) {
  asm volatile("lgdtl %0" ::"m"(*p) : "memory");
}

#else  // host simulation (tests/unit/setup16)

u16 setup_segment();
far_ptr far_of(const void* p);
u8* setup_ptr(u16 offset);
u16 read_fs();
u16 read_gs();
u8 seg_read8(u16 seg, u16 off);
u16 seg_read16(u16 seg, u16 off);
u32 seg_read32(u16 seg, u16 off);
void seg_write8(u16 seg, u16 off, u8 v);
void seg_write16(u16 seg, u16 off, u16 v);
void seg_write32(u16 seg, u16 off, u32 v);
u32 stack_pointer();
void load_null_idt();
struct __attribute__((packed)) gdt_pointer {
  u16 limit;
  u32 base;
};
void load_gdt(const gdt_pointer* p);

#endif

// Far-call the loader's hook at seg:off (high:low half of far_address).
EXTERN_C void realmode_call_hook(u32 far_address);
// Set CR0.PE and enter the 32-bit tail: flat segments, task register, and a
// jump to entry with ESI = boot_params_linear. Never returns.
EXTERN_C [[noreturn]] void protected_mode_jump(u32 entry,
                                               u32 boot_params_linear);

// Linear address of a real-mode address.
inline constexpr u32 linear_of(far_ptr p) {
  return (static_cast<u32>(p.seg) << 4) + p.off;
}

}  // namespace setup16
