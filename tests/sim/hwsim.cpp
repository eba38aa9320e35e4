#include "hwsim.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace hw {
uintptr_t sim_phys_base = 0;
}

namespace hw::sim {
namespace {

struct CpuState {
  std::map<std::pair<u32, u32>, CpuidRegs> cpuid;
  std::map<u32, CpuidRegs> cpuid_any;
  unsigned cpuid_calls = 0;
  std::map<u32, u64> msrs;
  std::map<u32, bool> msr_written;
  unsigned long cr[5] = {};
  std::deque<unsigned long> rdrand;
  unsigned rdrand_failures = 0;
  unsigned rdrand_calls = 0;
  u64 tsc = 0, tsc_step = 0;
  std::map<u32, u64> xcr;
  FpuProbe fpu{0xffff, 0xffff};
  unsigned fpu_probes = 0;
  bool intr = false;
  unsigned hlts = 0;
  std::function<void()> hlt_hook;
  std::function<void(u64, u64)> kernel_entry_hook;
  std::function<void(u32, u64)> wrmsr_hook;
  std::function<CpuidRegs(u32, u32)> cpuid_hook;
  std::function<void()> vmgexit_hook;
  SvsmRegs* vmgexit_regs = nullptr;
  std::function<void(u64)> touch_hook;
  std::function<u32(u16, int, bool, u32)> port_hook;
  std::function<int(unsigned long, bool, bool, bool*)> pvalidate_hook;
  std::function<int(unsigned long, bool, u64)> rmpadjust_hook;
  u16 idt_limit = 0;
  u64 idt_base = 0;
  unsigned lidts = 0;
  u16 gdt_limit = 0;
  u64 gdt_base = 0;
  std::vector<u64> clflushes;
  unsigned mfences = 0;
};

struct Binding {
  u16 first;
  u16 count;
  PortDevice* dev;
};

CpuState& cpu() {
  static CpuState s;
  return s;
}
std::vector<Binding>& bindings() {
  static std::vector<Binding> b;
  return b;
}
std::vector<PortAccess>& unbound() {
  static std::vector<PortAccess> u;
  return u;
}

PortDevice* find(u16 port) {
  for (auto it = bindings().rbegin(); it != bindings().rend(); ++it)
    if (port >= it->first && port - it->first < it->count) return it->dev;
  return nullptr;
}

u32 port_read(u16 port, int size) {
  if (PortDevice* d = find(port)) return d->read(port, size);
  unbound().push_back({port, size, false, 0});
  return size == 1 ? 0xff : size == 2 ? 0xffff : 0xffffffffu;
}

void port_write(u16 port, int size, u32 v) {
  if (PortDevice* d = find(port)) return d->write(port, size, v);
  unbound().push_back({port, size, true, v});
}

}  // namespace

void reset() {
  cpu() = CpuState{};
  bindings().clear();
  unbound().clear();
  sim_phys_base = 0;
}

void set_cpuid(u32 leaf, u32 subleaf, CpuidRegs regs) {
  cpu().cpuid[{leaf, subleaf}] = regs;
}
void set_cpuid_any_subleaf(u32 leaf, CpuidRegs regs) {
  cpu().cpuid_any[leaf] = regs;
}
unsigned cpuid_calls() { return cpu().cpuid_calls; }
CpuidRegs cpuid_table(u32 leaf, u32 subleaf) {
  auto& c = cpu();
  auto it = c.cpuid.find({leaf, subleaf});
  if (it != c.cpuid.end()) return it->second;
  auto any = c.cpuid_any.find(leaf);
  if (any != c.cpuid_any.end()) return any->second;
  return {0, 0, 0, 0};
}
void set_cpuid_hook(std::function<CpuidRegs(u32, u32)> hook) {
  cpu().cpuid_hook = std::move(hook);
}
void set_msr(u32 m, u64 v) { cpu().msrs[m] = v; }
u64 msr(u32 m) { return cpu().msrs[m]; }
bool msr_written(u32 m) { return cpu().msr_written[m]; }
void set_cr(int n, unsigned long v) { cpu().cr[n] = v; }
unsigned long cr(int n) { return cpu().cr[n]; }
void queue_rdrand(std::vector<unsigned long> values) {
  cpu().rdrand.assign(values.begin(), values.end());
}
void set_rdrand_failures(unsigned n) { cpu().rdrand_failures = n; }
unsigned rdrand_calls() { return cpu().rdrand_calls; }
void set_tsc(u64 value, u64 step) {
  cpu().tsc = value;
  cpu().tsc_step = step;
}
void set_xgetbv(u32 index, u64 value) { cpu().xcr[index] = value; }
void set_fpu_probe(FpuProbe answer) { cpu().fpu = answer; }
unsigned fpu_probe_count() { return cpu().fpu_probes; }
void bind_ports(u16 first, u16 count, PortDevice* device) {
  bindings().push_back({first, count, device});
}
void unbind_ports(PortDevice* device) {
  auto& b = bindings();
  for (size_t i = b.size(); i-- > 0;)
    if (b[i].dev == device) b.erase(b.begin() + static_cast<long>(i));
}
const std::vector<PortAccess>& unbound_log() { return unbound(); }
u32 port_device_read(u16 port, int size) { return port_read(port, size); }
void port_device_write(u16 port, int size, u32 value) {
  port_write(port, size, value);
}
void set_port_hook(std::function<u32(u16, int, bool, u32)> hook) {
  cpu().port_hook = std::move(hook);
}
void set_hlt_hook(std::function<void()> hook) {
  cpu().hlt_hook = std::move(hook);
}
void set_kernel_entry_hook(std::function<void(u64, u64)> hook) {
  cpu().kernel_entry_hook = std::move(hook);
}
void set_wrmsr_hook(std::function<void(u32, u64)> hook) {
  cpu().wrmsr_hook = std::move(hook);
}
unsigned hlt_count() { return cpu().hlts; }
void set_vmgexit_hook(std::function<void()> hook) {
  cpu().vmgexit_hook = std::move(hook);
}
SvsmRegs* vmgexit_registers() { return cpu().vmgexit_regs; }
void set_touch_hook(std::function<void(u64)> hook) {
  cpu().touch_hook = std::move(hook);
}
void set_pvalidate_hook(
    std::function<int(unsigned long, bool, bool, bool*)> hook) {
  cpu().pvalidate_hook = std::move(hook);
}
void set_rmpadjust_hook(std::function<int(unsigned long, bool, u64)> hook) {
  cpu().rmpadjust_hook = std::move(hook);
}
bool interrupts_enabled() { return cpu().intr; }
IdtRegister idt_register() { return {cpu().idt_limit, cpu().idt_base}; }
unsigned lidt_count() { return cpu().lidts; }
IdtRegister gdt_register() { return {cpu().gdt_limit, cpu().gdt_base}; }
const std::vector<u64>& clflush_log() { return cpu().clflushes; }
unsigned mfence_count() { return cpu().mfences; }
void set_phys_base(void* base) {
  sim_phys_base = reinterpret_cast<uintptr_t>(base);
}

PhysArena::PhysArena(size_t bytes) : size_(bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    std::perror("PhysArena mmap");
    std::abort();
  }
  mem_ = static_cast<u8*>(p);
  set_phys_base(mem_);
}
PhysArena::~PhysArena() {
  munmap(mem_, size_);
  sim_phys_base = 0;
}

}  // namespace hw::sim

namespace hw {

CpuidRegs cpuid(u32 leaf, u32 subleaf) {
  auto& c = sim::cpu();
  ++c.cpuid_calls;
  if (c.cpuid_hook) return c.cpuid_hook(leaf, subleaf);
  return sim::cpuid_table(leaf, subleaf);
}
u64 rdmsr(u32 m) { return sim::cpu().msrs[m]; }
void wrmsr(u32 m, u64 v) {
  sim::cpu().msrs[m] = v;
  sim::cpu().msr_written[m] = true;
  if (sim::cpu().wrmsr_hook) sim::cpu().wrmsr_hook(m, v);
}
unsigned long read_cr0() { return sim::cpu().cr[0]; }
unsigned long read_cr2() { return sim::cpu().cr[2]; }
unsigned long read_cr3() { return sim::cpu().cr[3]; }
unsigned long read_cr4() { return sim::cpu().cr[4]; }
void write_cr0(unsigned long v) { sim::cpu().cr[0] = v; }
void write_cr2(unsigned long v) { sim::cpu().cr[2] = v; }
void write_cr3(unsigned long v) { sim::cpu().cr[3] = v; }
void write_cr4(unsigned long v) { sim::cpu().cr[4] = v; }
u64 xgetbv(u32 index) { return sim::cpu().xcr[index]; }
bool rdrand(unsigned long* value) {
  ++sim::cpu().rdrand_calls;
  if (sim::cpu().rdrand_failures) {
    --sim::cpu().rdrand_failures;
    return false;
  }
  auto& q = sim::cpu().rdrand;
  if (q.empty()) return false;
  *value = q.front();
  q.pop_front();
  return true;
}
u64 rdtsc() {
  auto& c = sim::cpu();
  u64 v = c.tsc;
  c.tsc += c.tsc_step;
  return v;
}
FpuProbe fpu_probe() {
  ++sim::cpu().fpu_probes;
  return sim::cpu().fpu;
}
void hlt() {
  auto& c = sim::cpu();
  ++c.hlts;
  if (c.hlt_hook) return c.hlt_hook();
  std::fprintf(stderr, "hwsim: hlt executed with no hook set\n");
  std::abort();
}
void jump_to_kernel(u64 entry, u64 rsi) {
  if (sim::cpu().kernel_entry_hook) sim::cpu().kernel_entry_hook(entry, rsi);
  std::fprintf(stderr, "hwsim: kernel core entered with no hook to take it\n");
  std::abort();
}
void cli() { sim::cpu().intr = false; }
void sti() { sim::cpu().intr = true; }
unsigned long read_flags() { return sim::cpu().intr ? kFlagsIF : 0; }
void vmgexit() {
  if (sim::cpu().vmgexit_hook) sim::cpu().vmgexit_hook();
}
u8 svsm_vmgexit(SvsmRegs& regs, volatile u8* call_pending, u8 exchange) {
  auto& c = sim::cpu();
  *call_pending = 1;
  SvsmRegs* const outer = c.vmgexit_regs;
  c.vmgexit_regs = &regs;
  struct Restore {
    SvsmRegs*& slot;
    SvsmRegs* value;
    ~Restore() { slot = value; }
  } restore{c.vmgexit_regs, outer};
  if (c.vmgexit_hook) c.vmgexit_hook();
  const u8 old = *call_pending;
  *call_pending = exchange;
  return old;
}
void touch_byte(u64 address) {
  if (sim::cpu().touch_hook) sim::cpu().touch_hook(address);
  (void)*phys<volatile u8>(address);
}
int pvalidate(unsigned long vaddr, bool large, bool validate, bool* no_change) {
  if (no_change) *no_change = false;
  if (sim::cpu().pvalidate_hook)
    return sim::cpu().pvalidate_hook(vaddr, large, validate, no_change);
  return 0;
}
int rmpadjust(unsigned long vaddr, bool large, u64 attrs) {
  if (sim::cpu().rmpadjust_hook)
    return sim::cpu().rmpadjust_hook(vaddr, large, attrs);
  return 0;
}

void lidt(const void* pseudo_descriptor) {
  auto& c = sim::cpu();
  const u8* p = static_cast<const u8*>(pseudo_descriptor);
  std::memcpy(&c.idt_limit, p, 2);
  std::memcpy(&c.idt_base, p + 2, 8);
  ++c.lidts;
}
void lgdt(const void* pseudo_descriptor) {
  auto& c = sim::cpu();
  const u8* p = static_cast<const u8*>(pseudo_descriptor);
  std::memcpy(&c.gdt_limit, p, 2);
  std::memcpy(&c.gdt_base, p + 2, 8);
}
void sidt(void* pseudo_descriptor) {
  auto& c = sim::cpu();
  u8* p = static_cast<u8*>(pseudo_descriptor);
  std::memcpy(p, &c.idt_limit, 2);
  std::memcpy(p + 2, &c.idt_base, 8);
}
void clflush(const volatile void* address) {
  sim::cpu().clflushes.push_back(
      hw::phys_addr(const_cast<const void*>(address)));
}
void mfence() { ++sim::cpu().mfences; }

namespace {
u32 port_in(u16 port, int size) {
  if (auto& hook = sim::cpu().port_hook) return hook(port, size, false, 0);
  return sim::port_read(port, size);
}
void port_out(u16 port, int size, u32 value) {
  if (auto& hook = sim::cpu().port_hook) {
    hook(port, size, true, value);
    return;
  }
  sim::port_write(port, size, value);
}
}  // namespace

void outb(u16 p, u8 v) { port_out(p, 1, v); }
void outw(u16 p, u16 v) { port_out(p, 2, v); }
void outl(u16 p, u32 v) { port_out(p, 4, v); }
u8 inb(u16 p) { return static_cast<u8>(port_in(p, 1)); }
u16 inw(u16 p) { return static_cast<u16>(port_in(p, 2)); }
u32 inl(u16 p) { return port_in(p, 4); }

}  // namespace hw
