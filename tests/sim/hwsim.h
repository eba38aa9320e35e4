// Control side of the host simulation behind include/hw/. Tests program the
// CPU (CPUID table, MSRs, control registers, RDRAND and RDTSC sources), bind
// device models to port ranges and choose the base of simulated physical
// memory. reset() returns everything to a machine with no features.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "hw/cpu.h"
#include "hw/io.h"
#include "hw/phys.h"

namespace hw::sim {

// A device model bound to a range of ports. size is 1, 2 or 4.
class PortDevice {
 public:
  virtual ~PortDevice() = default;
  virtual u32 read(u16 port, int size) = 0;
  virtual void write(u16 port, int size, u32 value) = 0;
};

void reset();

// CPUID answers by (leaf, subleaf); unknown questions answer all zeros.
// A leaf set with any_subleaf answers every subleaf.
void set_cpuid(u32 leaf, u32 subleaf, CpuidRegs regs);
void set_cpuid_any_subleaf(u32 leaf, CpuidRegs regs);
unsigned cpuid_calls();
// The answer the table above gives, as the processor (or the hypervisor
// behind an encrypted guest) sees it; no hook is called.
CpuidRegs cpuid_table(u32 leaf, u32 subleaf);
// When set, every CPUID the code under test executes is answered by the
// hook instead of the table (a guest whose CPUID raises #VC installs one).
void set_cpuid_hook(std::function<CpuidRegs(u32 leaf, u32 subleaf)> hook);

void set_msr(u32 msr, u64 value);
// Called after every WRMSR has stored its value (a model whose CPUID
// answers depend on an MSR reprograms them here).
void set_wrmsr_hook(std::function<void(u32 msr, u64 value)> hook);
u64 msr(u32 msr);
bool msr_written(u32 msr);

void set_cr(int n, unsigned long value);
unsigned long cr(int n);

// RDRAND returns the queued values in order, then fails.
void queue_rdrand(std::vector<unsigned long> values);
// The next n RDRAND executions fail before the queue is consulted.
void set_rdrand_failures(unsigned n);
// RDRAND executions so far, successful or not.
unsigned rdrand_calls();
// RDTSC: each read returns the current value then adds the step.
void set_tsc(u64 value, u64 step);
void set_xgetbv(u32 index, u64 value);
// fpu_probe() answers: default {0xffff, 0xffff} (no FPU); a present FPU
// after FNINIT answers {0, 0x037f}.
void set_fpu_probe(FpuProbe answer);
unsigned fpu_probe_count();

// Ports: bind a model to [first, first + count). Unbound reads give all
// ones, unbound writes are recorded in the unbound log.
void bind_ports(u16 first, u16 count, PortDevice* device);
void unbind_ports(PortDevice* device);
struct PortAccess {
  u16 port;
  int size;
  bool write;
  u32 value;
};
const std::vector<PortAccess>& unbound_log();
// The device models (or the unbound log) as a hypervisor reaches them on
// behalf of a guest: no port hook.
u32 port_device_read(u16 port, int size);
void port_device_write(u16 port, int size, u32 value);
// When set, every IN and OUT of the code under test goes to the hook instead
// (a guest whose port I/O raises #VC installs one); it returns the value an
// IN reads.
void set_port_hook(
    std::function<u32(u16 port, int size, bool write, u32 value)> hook);

// hlt: calls the hook; the default hook aborts the test with a message.
void set_hlt_hook(std::function<void()> hook);
unsigned hlt_count();

// VMGEXIT, PVALIDATE and RMPADJUST: hooks, default no-ops returning 0.
// svsm_vmgexit runs the VMGEXIT hook too; while it does, vmgexit_registers()
// gives the five registers it passes (the hook may change them), and is
// null during a plain VMGEXIT, whose registers the hypervisor cannot see.
void set_vmgexit_hook(std::function<void()> hook);
SvsmRegs* vmgexit_registers();
void set_pvalidate_hook(
    std::function<int(unsigned long, bool, bool, bool*)> hook);
void set_rmpadjust_hook(std::function<int(unsigned long, bool, u64)> hook);

bool interrupts_enabled();

// jump_to_kernel: calls the hook, which must not return (a test throws);
// without a hook, or when it returns, the test aborts with a message.
void set_kernel_entry_hook(std::function<void(u64 entry, u64 rsi)> hook);

// touch_byte: the hook sees the physical address before the byte is read.
void set_touch_hook(std::function<void(u64 address)> hook);

// Descriptor-table register as the last LIDT loaded it (limit 0, base 0
// after reset), and the number of LIDTs.
struct IdtRegister {
  u16 limit;
  u64 base;
};
IdtRegister idt_register();
unsigned lidt_count();
// The same for LGDT (the pseudo-descriptor has the same layout).
IdtRegister gdt_register();

// CLFLUSH: the physical addresses (hw::phys_addr of the operand) flushed,
// in order; MFENCE: the count.
const std::vector<u64>& clflush_log();
unsigned mfence_count();

// Simulated physical memory: phys<T>(a) is base + a.
void set_phys_base(void* base);

// An owned, zeroed arena used as physical memory for the lifetime of the
// object; restores identity on destruction.
class PhysArena {
 public:
  explicit PhysArena(size_t bytes);
  ~PhysArena();
  PhysArena(const PhysArena&) = delete;
  PhysArena& operator=(const PhysArena&) = delete;
  u8* data() { return mem_; }
  size_t size() const { return size_; }

 private:
  u8* mem_;
  size_t size_;
};

}  // namespace hw::sim
