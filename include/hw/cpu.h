// The processor as the boot code sees it. On bare metal every operation is
// one instruction in inline assembly; in host builds the same names are
// implemented by the simulation in tests/sim (see hwsim.h there).
#pragma once

#include "hw/types.h"

namespace hw {

struct CpuidRegs {
  u32 eax, ebx, ecx, edx;
};

// x87 presence test: FNINIT, then FNSTSW and FNSTCW into words preset to
// 0xffff. Without an FPU the stores do nothing and both stay 0xffff.
struct FpuProbe {
  u16 status;
  u16 control;
};

#if defined(HW_BARE_METAL)

inline CpuidRegs cpuid(u32 leaf, u32 subleaf = 0) {
  CpuidRegs r;
  asm volatile("cpuid"
               : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx)
               : "a"(leaf), "c"(subleaf));
  return r;
}

inline u64 rdmsr(u32 msr) {
  u32 lo, hi;
  asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
  return (u64(hi) << 32) | lo;
}

inline void wrmsr(u32 msr, u64 value) {
  asm volatile("wrmsr" ::"c"(msr), "a"(u32(value)), "d"(u32(value >> 32))
               : "memory");
}

#define HW_CR_ACCESS(n)                                     \
  inline unsigned long read_cr##n() {                       \
    unsigned long v;                                        \
    asm volatile("mov %%cr" #n ", %0" : "=r"(v)::"memory"); \
    return v;                                               \
  }                                                         \
  inline void write_cr##n(unsigned long v) {                \
    asm volatile("mov %0, %%cr" #n ::"r"(v) : "memory");    \
  }
HW_CR_ACCESS(0)
HW_CR_ACCESS(2)
HW_CR_ACCESS(3)
HW_CR_ACCESS(4)
#undef HW_CR_ACCESS

inline u64 xgetbv(u32 index) {
  u32 lo, hi;
  asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
  return (u64(hi) << 32) | lo;
}

// RDRAND: true and *value set when the processor delivered a number.
inline bool rdrand(unsigned long* value) {
  bool ok;
  asm volatile("rdrand %0; setc %1" : "=r"(*value), "=qm"(ok));
  return ok;
}

inline u64 rdtsc() {
  u32 lo, hi;
  asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return (u64(hi) << 32) | lo;
}

inline FpuProbe fpu_probe() {
  u16 status = 0xffff, control = 0xffff;
  asm volatile("fninit; fnstsw %0; fnstcw %1"
               : "+m"(status), "+m"(control)
               :
               : "memory");
  return {status, control};
}

inline void hlt() { asm volatile("hlt" ::: "memory"); }
inline void cli() { asm volatile("cli" ::: "memory"); }
inline void sti() { asm volatile("sti" ::: "memory"); }

inline unsigned long read_flags() {
  unsigned long f;
  asm volatile("pushf; pop %0" : "=r"(f)::"memory");
  return f;
}

// Descriptor-table registers. pseudo_descriptor points at the 10-byte
// (16-bit limit, 64-bit base) operand of LIDT/SIDT.
inline void lidt(const void* pseudo_descriptor) {
  asm volatile("lidt (%0)" ::"r"(pseudo_descriptor) : "memory");
}
inline void sidt(void* pseudo_descriptor) {
  asm volatile("sidt (%0)" ::"r"(pseudo_descriptor) : "memory");
}

// Cache-line flush of the line holding address, and a full memory fence.
inline void clflush(const volatile void* address) {
  asm volatile("clflush (%0)" ::"r"(address) : "memory");
}
inline void mfence() { asm volatile("mfence" ::: "memory"); }

#if !defined(BOOT16)
inline void vmgexit() { asm volatile("rep; vmmcall" ::: "memory"); }

// PVALIDATE: returns the instruction's EAX result; *no_change receives CF.
inline int pvalidate(unsigned long vaddr, bool large, bool validate,
                     bool* no_change) {
  int rc;
  bool cf;
  asm volatile(".byte 0xf2, 0x0f, 0x01, 0xff; setc %1"
               : "=a"(rc), "=qm"(cf)
               : "a"(vaddr), "c"(u32(large)), "d"(u32(validate))
               : "memory", "cc");
  if (no_change) *no_change = cf;
  return rc;
}

inline int rmpadjust(unsigned long vaddr, bool large, u64 attrs) {
  int rc;
  asm volatile(".byte 0xf3, 0x0f, 0x01, 0xfe"
               : "=a"(rc)
               : "a"(vaddr), "c"(u64(large)), "d"(attrs)
               : "memory", "cc");
  return rc;
}
#endif

#else  // host simulation

CpuidRegs cpuid(u32 leaf, u32 subleaf = 0);
u64 rdmsr(u32 msr);
void wrmsr(u32 msr, u64 value);
unsigned long read_cr0();
unsigned long read_cr2();
unsigned long read_cr3();
unsigned long read_cr4();
void write_cr0(unsigned long v);
void write_cr2(unsigned long v);
void write_cr3(unsigned long v);
void write_cr4(unsigned long v);
u64 xgetbv(u32 index);
bool rdrand(unsigned long* value);
u64 rdtsc();
FpuProbe fpu_probe();
void hlt();
void cli();
void sti();
unsigned long read_flags();
void vmgexit();
int pvalidate(unsigned long vaddr, bool large, bool validate, bool* no_change);
int rmpadjust(unsigned long vaddr, bool large, u64 attrs);
void lidt(const void* pseudo_descriptor);
void sidt(void* pseudo_descriptor);
void clflush(const volatile void* address);
void mfence();

#endif

constexpr unsigned long kFlagsIF = 1ul << 9;

}  // namespace hw
