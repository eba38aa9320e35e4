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

// The registers an SVSM request passes in and receives back.
struct SvsmRegs {
  u64 rax, rcx, rdx, r8, r9;
};

constexpr unsigned long kFlagsIF = 1ul << 9;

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
// LGDT of the same kind of operand; the segment registers keep what they
// hold until they are loaded again.
inline void lgdt(const void* pseudo_descriptor) {
  asm volatile("lgdt (%0)" ::"r"(pseudo_descriptor) : "memory");
}

// Cache-line flush of the line holding address, and a full memory fence.
inline void clflush(const volatile void* address) {
  asm volatile("clflush (%0)" ::"r"(address) : "memory");
}
inline void mfence() { asm volatile("mfence" ::: "memory"); }

// Jumps to entry with RSI = rsi and nothing pushed: how a kernel core is
// entered in 64-bit mode.
[[noreturn]] inline void jump_to_kernel(u64 entry, u64 rsi) {
  asm volatile("jmp *%0" ::"r"(entry), "S"(rsi) : "memory");
  __builtin_unreachable();
}

#if !defined(BOOT16)
// VMGEXIT (F3 0F 01 D9): leave to the hypervisor, which reads the request
// from the GHCB MSR or the GHCB page.
inline void vmgexit() { asm volatile("vmgexit" ::: "memory"); }

// PVALIDATE (F2 0F 01 FF) of the page at vaddr: returns the instruction's
// EAX result; *no_change receives the carry flag (the RMP entry already
// had the requested state and was not changed).
inline int pvalidate(unsigned long vaddr, bool large, bool validate,
                     bool* no_change) {
  int rc;
  bool cf;
  asm volatile("pvalidate; setc %1"
               : "=a"(rc), "=qm"(cf)
               : "a"(vaddr), "c"(u32(large)), "d"(u32(validate))
               : "memory", "cc");
  if (no_change) *no_change = cf;
  return rc;
}

// RMPADJUST (F3 0F 01 FE) of the page at vaddr with the attributes in RDX
// (bits 0-7 target VMPL, bits 8-15 permissions): returns EAX.
inline int rmpadjust(unsigned long vaddr, bool large, u64 attrs) {
  int rc;
  asm volatile("rmpadjust"
               : "=a"(rc)
               : "a"(vaddr), "c"(u64(large)), "d"(attrs)
               : "memory", "cc");
  return rc;
}

// One request to the SVSM: sets *call_pending to 1, executes VMGEXIT with
// RAX, RCX, RDX, R8 and R9 loaded from regs, stores the five registers back
// into regs, then exchanges *call_pending with exchange in one locked
// operation (XCHG with memory) and returns the value it held.
inline u8 svsm_vmgexit(SvsmRegs& regs, volatile u8* call_pending, u8 exchange) {
  register u64 r8 asm("r8") = regs.r8;
  register u64 r9 asm("r9") = regs.r9;
  *call_pending = 1;
  asm volatile("vmgexit"
               : "+a"(regs.rax), "+c"(regs.rcx), "+d"(regs.rdx), "+r"(r8),
                 "+r"(r9)
               :
               : "memory", "cc");
  asm volatile("xchgb %0, %1"
               : "+q"(exchange), "+m"(*call_pending)
               :
               : "memory");
  regs.r8 = r8;
  regs.r9 = r9;
  return exchange;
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
u8 svsm_vmgexit(SvsmRegs& regs, volatile u8* call_pending, u8 exchange);
void lidt(const void* pseudo_descriptor);
void sidt(void* pseudo_descriptor);
void lgdt(const void* pseudo_descriptor);
void clflush(const volatile void* address);
void mfence();
[[noreturn]] void jump_to_kernel(u64 entry, u64 rsi);

#endif

// Interrupt flag: irq_save returns RFLAGS and disables interrupts;
// irq_restore enables them again only when the saved RFLAGS had IF set.
inline unsigned long irq_save() {
  const unsigned long flags = read_flags();
  cli();
  return flags;
}
inline void irq_restore(unsigned long flags) {
  if (flags & kFlagsIF) sti();
}

}  // namespace hw
