/*
 * Stands in for the processor, the BIOS and segmented memory, so that the 16-bit setup code can
 * run inside a host test program. One static State holds the memory, the A20 flag, the scripted
 * handlers and the records of what the setup did. The sim functions prepare and inspect that
 * state, while the setup16 functions in the second half are what the setup calls, and they read
 * and change the same state. Segmented reads and writes go through resolve(), which picks
 * simulated memory or a registered host object. The state outlives a single test, so reset() has
 * to run before each scenario.
 */
#include "realmode_sim.h"

#include <cstring>
#include <map>
#include <memory>

#include "boot/setup_header.h"
#include "hwsim.h"

namespace setup16 {
namespace sim {
namespace {

struct Sink : hw::sim::PortDevice {
  u32 read(u16, int) override { return 0xff; }
  void write(u16, int, u32) override {}
};

struct State {
  std::vector<u8> mem = std::vector<u8>(kMemorySize);
  bool a20 = false;
  std::map<u8, BiosHandler> handlers;
  std::vector<BiosCall> calls;
  std::string teletype;
  // The index is the identity: entry i answers to segment kFarObjectSeg + i, so entries may only
  // be appended until the next reset.
  std::vector<const void*> far_objects;  // registered host objects
  u32 sp = 0xfff0;
  gdt_pointer gdt{};
  unsigned idt_loads = 0;
  std::vector<u32> hooks;
  Sink delay_port;
};

State& st() {
  static State s;
  return s;
}

// Host objects outside the simulated memory get segments of their own.
constexpr u16 kFarObjectSeg = 0xc000;

// With the gate closed, bit 20 is dropped: ffff:0210 is 0x100200 and lands on 0x200. With it open,
// the highest address, ffff:ffff, is 0x10ffef and still fits kMemorySize.
u32 linear(u16 seg, u16 off) {
  u32 l = (u32(seg) << 4) + off;
  if (!st().a20) l &= 0xfffff;
  return l;
}

}  // namespace

void reset() {
  hw::sim::reset();
  State& s = st();
  // Filled in place and not reallocated, so pointers obtained from memory() stay valid across a
  // reset.
  std::fill(s.mem.begin(), s.mem.end(), 0);
  s.a20 = false;
  s.handlers.clear();
  s.calls.clear();
  s.teletype.clear();
  s.far_objects.clear();
  s.sp = 0xfff0;
  s.gdt = {};
  s.idt_loads = 0;
  s.hooks.clear();
  hw::sim::set_hlt_hook([] { throw Halted{}; });
  hw::sim::bind_ports(0x80, 1, &s.delay_port);
}

u8* memory() { return st().mem.data(); }
void set_a20(bool on) { st().a20 = on; }
bool a20() { return st().a20; }
void set_bios(u8 int_no, BiosHandler handler) {
  st().handlers[int_no] = std::move(handler);
}
const std::vector<BiosCall>& bios_calls() { return st().calls; }
std::vector<BiosCall> calls_to(u8 int_no, int ah) {
  std::vector<BiosCall> out;
  for (const BiosCall& c : st().calls)
    if (c.int_no == int_no && (ah < 0 || c.in.ah == ah)) out.push_back(c);
  return out;
}
const std::string& teletype() { return st().teletype; }

u8* resolve(u16 seg, u16 off) {
  State& s = st();
  // A segment from 0xc000 up means a host object only if that index is registered; otherwise it is
  // ordinary memory. For an object the offset is added to the host pointer without a bounds check
  // or A20 wrap.
  if (seg >= kFarObjectSeg &&
      size_t(seg - kFarObjectSeg) < s.far_objects.size())
    return const_cast<u8*>(
               static_cast<const u8*>(s.far_objects[seg - kFarObjectSeg])) +
           off;
  return s.mem.data() + linear(seg, off);
}

void set_stack_pointer(u32 sp) { st().sp = sp; }
gdt_pointer loaded_gdt() { return st().gdt; }
unsigned idt_loads() { return st().idt_loads; }
const std::vector<u32>& hook_calls() { return st().hooks; }

setup_header& image_header() {
  return *reinterpret_cast<setup_header*>(setup_ptr(SETUP_HEADER_OFFSET));
}

void put_text(u32 at, const std::string& text) {
  std::memcpy(memory() + at, text.c_str(), text.size() + 1);
}

}  // namespace sim

// The platform layer of realmode_hw.h over the simulation.

void intcall(u8 int_no, const bios_regs* in, bios_regs* out) {
  sim::State& s = sim::st();
  // Recorded before the handler runs, so bios_calls() shows the registers as the setup passed
  // them.
  s.calls.push_back({int_no, *in});
  bios_regs r = *in;
  // Teletype output is taken here ahead of the handler table, so a handler set for INT 10h does
  // not see AH=0Eh.
  if (int_no == 0x10 && r.ah == 0x0e) {
    s.teletype += static_cast<char>(r.al);
  } else {
    auto it = s.handlers.find(int_no);
    if (it != s.handlers.end()) it->second(r);
  }
  if (out) *out = r;
}

u16 setup_segment() { return sim::kSetupSeg; }

// A pointer inside the setup's 64 KiB segment becomes an offset in it. Any other pointer is
// matched by exact address, so asking twice for one object gives the same segment, such as
// c000:0000 for the first one.
far_ptr far_of(const void* p) {
  sim::State& s = sim::st();
  const u8* b = static_cast<const u8*>(p);
  const u8* seg_base = s.mem.data() + (u32(sim::kSetupSeg) << 4);
  if (b >= seg_base && b < seg_base + 0x10000)
    return {sim::kSetupSeg, static_cast<u16>(b - seg_base)};
  for (size_t i = 0; i < s.far_objects.size(); ++i)
    if (s.far_objects[i] == p)
      return {static_cast<u16>(sim::kFarObjectSeg + i), 0};
  s.far_objects.push_back(p);
  return {static_cast<u16>(sim::kFarObjectSeg + s.far_objects.size() - 1), 0};
}

u8* setup_ptr(u16 offset) {
  return sim::st().mem.data() + (u32(sim::kSetupSeg) << 4) + offset;
}

u16 read_fs() { return 0; }
u16 read_gs() { return 0; }

u8 seg_read8(u16 seg, u16 off) { return *sim::resolve(seg, off); }
// Only the first byte's address is resolved and the rest is read contiguously from there; memcpy
// allows odd offsets.
u16 seg_read16(u16 seg, u16 off) {
  u16 v;
  std::memcpy(&v, sim::resolve(seg, off), 2);
  return v;
}
u32 seg_read32(u16 seg, u16 off) {
  u32 v;
  std::memcpy(&v, sim::resolve(seg, off), 4);
  return v;
}
void seg_write8(u16 seg, u16 off, u8 v) { *sim::resolve(seg, off) = v; }
void seg_write16(u16 seg, u16 off, u16 v) {
  std::memcpy(sim::resolve(seg, off), &v, 2);
}
void seg_write32(u16 seg, u16 off, u32 v) {
  std::memcpy(sim::resolve(seg, off), &v, 4);
}

u32 stack_pointer() { return sim::st().sp; }
void load_null_idt() { ++sim::st().idt_loads; }
void load_gdt(const gdt_pointer* p) { sim::st().gdt = *p; }

void realmode_call_hook(u32 far_address) {
  sim::st().hooks.push_back(far_address);
}

void protected_mode_jump(u32 entry, u32 boot_params_linear) {
  // The real jump does not come back, and neither does this: the exception unwinds the setup up to
  // the test that catches it.
  throw sim::PmJump{entry, boot_params_linear};
}

}  // namespace setup16
