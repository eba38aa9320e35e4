/*
 * Runs guest code in Unicorn and hands selected instructions to the simulated SEV machine. Before
 * each instruction a code hook matches its bytes; on a match it only notes the address and stops
 * the engine. The loop in start() then applies the effect while the engine is stopped and restarts
 * it at the resulting instruction pointer. Faults, halts and termination requests collect in
 * outcome_, which start() resets for each run. The constructor leaves the processor in the chosen
 * mode, and an image must be loaded before its symbols can be turned into addresses.
 */
#include "guest32.h"

#include <elf.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "hw/cpu.h"
#include "hwsim.h"
#include "sev_guest.h"

namespace guest32 {

namespace {

// classify() stops the engine for these three MSRs only; RDMSR and WRMSR of another number run in
// the emulator.
constexpr u32 kGhcbMsr = 0xC0010130;
constexpr u32 kSevStatusMsr = 0xC0010131;
constexpr u32 kSvsmCaaMsr = 0xC001F000;
constexpr u32 kVcVector = 29;
constexpr u64 kEflagsCf = 1, kEflagsIf = 1u << 9;
constexpr u64 kArithFlags = 0x8D5;  // CF PF AF ZF SF OF
// Limits each stretch between two answered instructions and also sets the deadline for the whole
// run. A stretch begun just before the deadline can still use its own 20 s, so a run may last
// nearly 40 s.
constexpr u64 kRunTimeoutUs = 20'000'000;

// The exception leaves the constructor and the memory and register helpers, but inside emulate()
// it is caught and becomes the run's fault text.
void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK)
    throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
}

// Register ids by ModRM number (0-15), 32-bit and 64-bit names.
constexpr int kReg32[8] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX,
                           UC_X86_REG_EBX, UC_X86_REG_ESP, UC_X86_REG_EBP,
                           UC_X86_REG_ESI, UC_X86_REG_EDI};
constexpr int kReg64[16] = {
    UC_X86_REG_RAX, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_RBX,
    UC_X86_REG_RSP, UC_X86_REG_RBP, UC_X86_REG_RSI, UC_X86_REG_RDI,
    UC_X86_REG_R8,  UC_X86_REG_R9,  UC_X86_REG_R10, UC_X86_REG_R11,
    UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15};

}  // namespace

// ---- ImageElf
// -----------------------------------------------------------------

ImageElf::ImageElf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::vector<u8> file((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (file.size() < sizeof(Elf64_Ehdr) || std::memcmp(file.data(), ELFMAG, 4))
    throw std::runtime_error(path + " is not an ELF file");
  // The header pointers below point into this buffer, so whatever outlives the constructor is
  // copied out of it.
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(file.data());
  const auto* ph =
      reinterpret_cast<const Elf64_Phdr*>(file.data() + eh->e_phoff);
  for (unsigned i = 0; i < eh->e_phnum; ++i) {
    if (ph[i].p_type != PT_LOAD) continue;
    Segment s;
    // The link address is used as the offset from the load base, which presumes an image linked at
    // zero. Symbol values are treated the same way.
    s.offset = ph[i].p_vaddr;
    // Only the bytes present in the file are copied; a larger p_memsz (zero-initialised data) is
    // covered by the zero fill in Guest::load().
    s.bytes.assign(file.begin() + long(ph[i].p_offset),
                   file.begin() + long(ph[i].p_offset + ph[i].p_filesz));
    s.memsz = ph[i].p_memsz;
    segments_.push_back(std::move(s));
  }
  const auto* sh =
      reinterpret_cast<const Elf64_Shdr*>(file.data() + eh->e_shoff);
  for (unsigned i = 0; i < eh->e_shnum; ++i) {
    if (sh[i].sh_type != SHT_SYMTAB) continue;
    const auto* syms =
        reinterpret_cast<const Elf64_Sym*>(file.data() + sh[i].sh_offset);
    // For a symbol table, sh_link is the index of the section that holds its names.
    const char* names = reinterpret_cast<const char*>(
        file.data() + sh[sh[i].sh_link].sh_offset);
    // A zero st_name means the symbol has no name. If a name occurs twice, as local symbols may,
    // the later entry wins.
    for (u64 n = 0; n < sh[i].sh_size / sizeof(Elf64_Sym); ++n)
      if (syms[n].st_name) symbols_[names + syms[n].st_name] = syms[n].st_value;
  }
}

u64 ImageElf::symbol(const std::string& name) const {
  auto it = symbols_.find(name);
  // Zero is a valid offset, so a missing name has to throw instead of returning a default.
  if (it == symbols_.end()) throw std::runtime_error("no symbol " + name);
  return it->second;
}

// ---- Guest
// --------------------------------------------------------------------

Guest::Guest(sev::SevMachine& machine, Cpu cpu) : machine_(machine), cpu_(cpu) {
  // A 64-bit processor in either case: in the emulator's 32-bit mode the
  // processor has no long mode, which the 32-bit code turns on.
  check(uc_open(UC_ARCH_X86, UC_MODE_64, &uc_), "uc_open");
  // The 64-bit page tables map 4 GiB, but only the first 128 MiB has memory behind it; an access
  // at 0x8000000 or above ends the run with an emulator error.
  check(uc_mem_map(uc_, 0, kMemory, UC_PROT_ALL), "uc_mem_map");
  // A begin of 1 above an end of 0 makes the hook apply to every address. The hooks keep this
  // pointer, so the object must stay where it is.
  check(uc_hook_add(uc_, &hook_, UC_HOOK_CODE,
                    reinterpret_cast<void*>(&Guest::on_code), this, 1, 0),
        "uc_hook_add");
  check(uc_hook_add(uc_, &intr_hook_, UC_HOOK_INTR,
                    reinterpret_cast<void*>(&Guest::on_interrupt), this, 1, 0),
        "uc_hook_add");
  // The descriptor table of a flat 32-bit loader, with a 64-bit code slot.
  const u64 gdt[4] = {0, 0x00cf9a000000ffffull, 0x00af9a000000ffffull,
                      0x00cf92000000ffffull};
  write(kGdt, gdt, sizeof gdt);
  uc_x86_mmr gdtr{0, kGdt, sizeof gdt - 1, 0};
  check(uc_reg_write(uc_, UC_X86_REG_GDTR, &gdtr), "GDTR");
  // The GDT has to be in place first: the far return in leave_long_mode() loads selector 0x08 from
  // it.
  build_identity_paging();
  if (cpu == Cpu::k32) leave_long_mode();
}

Guest::~Guest() { uc_close(uc_); }

// From 64-bit mode to flat 32-bit protected mode with paging off, as a
// processor gets there: into compatibility mode by a far return to the
// 32-bit code segment, then paging and long mode off.
void Guest::leave_long_mode() {
  constexpr u32 k32 = kCode + 0x100;
  const u8 to_compat[] = {0x6A, kSelCode32,                      // push $8
                          0x68, u8(k32),    u8(k32 >> 8), 0, 0,  // push $k32
                          0x48, 0xCB};                           // lretq
  // Paging must go off before EFER is cleared, because the processor refuses a change of LME while
  // paging is on. The identity map lets the next fetch succeed once paging is off.
  const u8 to_legacy[] = {
      0x0F, 0x20, 0xC0,                        // mov %cr0, %eax
      0x25, 0xFF, 0xFF,     0xFF, 0x7F,        // and $0x7fffffff, %eax
      0x0F, 0x22, 0xC0,                        // mov %eax, %cr0
      0xB9, 0x80, 0x00,     0x00, 0xC0,        // mov $0xc0000080, %ecx
      0x31, 0xC0, 0x31,     0xD2, 0x0F, 0x30,  // EFER = 0
      0x66, 0xB8, kSelData, 0x00,              // mov $0x18, %ax
      0x8E, 0xD8, 0x8E,     0xC0, 0x8E, 0xE0,  // ds, es, fs
      0x8E, 0xE8, 0x8E,     0xD0,              // gs, ss
      0xF4};
  write(kCode, to_compat, sizeof to_compat);
  write(k32, to_legacy, sizeof to_legacy);
  set_reg(UC_X86_REG_RSP, kStack);
  // The stop address is the final HLT itself, so that HLT is not executed.
  check(uc_emu_start(uc_, kCode, k32 + sizeof to_legacy - 1, 0, 0),
        "leaving long mode");
  set_reg(UC_X86_REG_CR4, 0);
  set_reg(UC_X86_REG_CR3, 0);
}
// One PML4 entry leads to a table at 0x11000, whose four entries lead to page directories at
// 0x12000 to 0x15000. In 64-bit mode, nothing may be loaded over 0x10000 to 0x15FFF.
void Guest::build_identity_paging() {
  w64(kPml4, (kPml4 + 0x1000) | 0x3);
  for (u64 d = 0; d < 4; ++d) {
    w64(kPml4 + 0x1000 + d * 8, (kPml4 + 0x2000 + d * 0x1000) | 0x3);
    // Each entry is a present, writable 2 MiB page. For d = 1 and i = 3 it is 0x40000000 |
    // 0x600000 | 0x83 = 0x40600083.
    for (u64 i = 0; i < 512; ++i)
      w64(kPml4 + 0x2000 + d * 0x1000 + i * 8, (d << 30 | i << 21) | 0x83);
  }
  set_reg(UC_X86_REG_CR3, kPml4);
  set_reg(UC_X86_REG_CR4, 0x20 | 0x80);  // PAE, PGE
  set_efer(0x500);                       // LME, LMA
  // Paging is enabled last, since it needs the table root, PAE and LME already set.
  set_reg(UC_X86_REG_CR0, 0x80000011);   // PE, ET, PG
}

void Guest::load(const ImageElf& image, u64 base) {
  // Only a pointer is kept, so the image must outlive later calls of at().
  image_ = &image;
  base_ = base;
  // Zeroing the whole span first clears leftovers of an earlier load; the segments must be written
  // after it.
  const std::vector<u8> zero(image.memory_span(), 0);
  write(base, zero.data(), zero.size());
  for (const ImageElf::Segment& s : image.segments())
    write(base + s.offset, s.bytes.data(), s.bytes.size());
}

u64 Guest::at(const std::string& symbol) const {
  return base_ + image_->symbol(symbol);
}

void Guest::write(u64 address, const void* data, size_t size) {
  check(uc_mem_write(uc_, address, data, size), "uc_mem_write");
}
void Guest::read(u64 address, void* data, size_t size) const {
  check(uc_mem_read(uc_, address, data, size), "uc_mem_read");
}
u32 Guest::r32(u64 address) const {
  u32 v;
  read(address, &v, 4);
  return v;
}
u64 Guest::r64(u64 address) const {
  u64 v;
  read(address, &v, 8);
  return v;
}
void Guest::w32(u64 address, u32 value) { write(address, &value, 4); }
void Guest::w64(u64 address, u64 value) { write(address, &value, 8); }

u64 Guest::reg(int id) const {
  // Reading a 32-bit register fills only the low four bytes, so the rest must start as zero.
  u64 v = 0;
  check(uc_reg_read(uc_, id, &v), "uc_reg_read");
  return v;
}
void Guest::set_reg(int id, u64 value) {
  check(uc_reg_write(uc_, id, &value), "uc_reg_write");
}
// A 32-bit result: in 64-bit code it clears the register's upper half.
void Guest::set_gpr32(unsigned index, u32 value) {
  set_reg(cpu_ == Cpu::k64 ? kReg64[index] : kReg32[index], value);
}

uc_x86_mmr Guest::idtr() const {
  uc_x86_mmr r{};
  check(uc_reg_read(uc_, UC_X86_REG_IDTR, &r), "IDTR");
  return r;
}
// EFER through a WRMSR the emulated processor executes (the emulator's own
// register interface does not reach it).
void Guest::set_efer(u64 value) {
  const u8 wrmsr[] = {0x0F, 0x30};
  // This overwrites the start of kCode as well as RAX, RCX and RDX, so call it before placing test
  // code or register values there.
  write(kCode, wrmsr, sizeof wrmsr);
  set_reg(UC_X86_REG_RCX, 0xC0000080);
  set_reg(UC_X86_REG_RAX, u32(value));
  set_reg(UC_X86_REG_RDX, u32(value >> 32));
  check(uc_emu_start(uc_, kCode, kCode + sizeof wrmsr, 0, 0), "WRMSR EFER");
}
u64 Guest::efer() const {
  uc_x86_msr msr{0xC0000080, 0};
  check(uc_reg_read(uc_, UC_X86_REG_MSR, &msr), "EFER");
  return msr.value;
}

Outcome Guest::call(u64 address, const std::vector<u32>& args,
                    unsigned max_halts) {
  // Arguments go in last to first. With two of them, the second lands at 0x7FFC, the first at
  // 0x7FF8 and the return address at 0x7FF4, where ESP points on entry.
  u32 sp = kStack;
  for (auto it = args.rbegin(); it != args.rend(); ++it) {
    sp -= 4;
    w32(sp, *it);
  }
  sp -= 4;
  w32(sp, kStop);
  set_reg(UC_X86_REG_ESP, sp);
  return start(address, kStop, max_halts);
}

Outcome Guest::call64(u64 address, u64 rdi, unsigned max_halts) {
  // RSP is 0x7FF8 on entry, eight below a 16-byte boundary, as the System V convention has it just
  // after a call.
  const u64 sp = kStack - 8;
  w64(sp, kStop);
  set_reg(UC_X86_REG_RSP, sp);
  set_reg(UC_X86_REG_RDI, rdi);
  return start(address, kStop, max_halts);
}

Outcome Guest::run(u64 begin, u64 until, unsigned max_halts) {
  return start(begin, until, max_halts);
}

// The emulator stops in front of every instruction the simulation answers
// (registers are changed only while it is stopped), the simulation takes the
// instruction's effect, and the run goes on after it.
Outcome Guest::start(u64 begin, u64 until, unsigned max_halts) {
  // vc_count_ is not reset here; it adds up over all runs of this object.
  outcome_ = Outcome{};
  max_halts_ = max_halts;
  const int ip_reg = UC_X86_REG_RIP;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::microseconds(kRunTimeoutUs);
  for (u64 pc = begin;;) {
    pending_ = false;
    const uc_err err = uc_emu_start(uc_, pc, until, kRunTimeoutUs, 0);
    // A fault already recorded by the interrupt hook is more precise than the engine's error text
    // and is kept.
    if (err != UC_ERR_OK && outcome_.fault.empty())
      outcome_.fault = uc_strerror(err);
    if (!outcome_.fault.empty() || !pending_) break;
    if (!emulate(pending_at_) || std::chrono::steady_clock::now() > deadline) {
      if (outcome_.fault.empty() && std::chrono::steady_clock::now() > deadline)
        outcome_.fault = "run took too long";
      break;
    }
    // emulate() has moved the instruction pointer, either past the instruction or to the guest's
    // #VC handler.
    pc = reg(ip_reg);
    // The stop address may directly follow an answered instruction; restarting there would run
    // beyond the end.
    if (pc == until) break;
  }
  outcome_.ip = reg(ip_reg);
  // A run ended by its HLT limit has an empty fault but returned is false, unless that HLT sits at
  // the stop address.
  outcome_.returned = outcome_.fault.empty() && outcome_.ip == until;
  return outcome_;
}

void Guest::on_code(uc_engine*, u64 address, u32, void* self) {
  static_cast<Guest*>(self)->interpose(address);
}

// The emulator raises every processor exception here instead of through the
// guest's table: each one ends the run.
void Guest::on_interrupt(uc_engine*, u32 vector, void* self) {
  // The #VC made by deliver_vc() does not pass through here, as it is built by changing registers
  // and memory.
  auto* g = static_cast<Guest*>(self);
  g->outcome_.fault = "processor exception " + std::to_string(vector) + " at " +
                      sev::hex(g->reg(UC_X86_REG_RIP)) + " (cr2 " +
                      sev::hex(g->reg(UC_X86_REG_CR2)) + ")";
  uc_emu_stop(g->uc_);
}

bool Guest::is_sim_msr(u32 msr) const {
  return msr == kGhcbMsr || msr == kSevStatusMsr || msr == kSvsmCaaMsr;
}

// The instructions the simulation answers, by their bytes (RDRAND: [REX]
// 0F C7 /6 with a register operand).
Guest::Insn Guest::classify(u64 address, unsigned* length,
                            unsigned* rex) const {
  u8 b[8] = {};
  read(address, b, sizeof b);
  *rex = 0;
  if (b[0] == 0xF4) return *length = 1, Insn::kHlt;
  if (b[0] == 0x0F && b[1] == 0xA2) return *length = 2, Insn::kCpuid;
  if (b[0] == 0x0F && (b[1] == 0x32 || b[1] == 0x30) &&
      is_sim_msr(u32(reg(UC_X86_REG_ECX))))
    return *length = 2, b[1] == 0x32 ? Insn::kRdmsr : Insn::kWrmsr;
  if (b[0] == 0xF3 && b[1] == 0x0F && b[2] == 0x01 && b[3] == 0xD9)
    return *length = 4, Insn::kVmgexit;
  unsigned at = 0;
  // In 32-bit code the bytes 0x40 to 0x4F are INC and DEC, so they count as a REX prefix only in
  // 64-bit code.
  if (cpu_ == Cpu::k64 && (b[0] & 0xF0) == 0x40) *rex = b[at++];
  // For 48 0F C7 F0 the last byte splits into mod 3, reg 6 and rm 0: RDRAND into RAX, length 4.
  if (b[at] == 0x0F && b[at + 1] == 0xC7 && (b[at + 2] >> 6) == 3 &&
      ((b[at + 2] >> 3) & 7) == 6)
    return *length = at + 3, Insn::kRdrand;
  return Insn::kNone;
}

void Guest::interpose(u64 address) {
  unsigned length, rex;
  if (classify(address, &length, &rex) == Insn::kNone) return;
  pending_ = true;
  pending_at_ = address;
  uc_emu_stop(uc_);
}

bool Guest::emulate(u64 address) {
  unsigned length, rex;
  // Registers have not changed since interpose() classified this address, so the same answer comes
  // back with length set.
  const Insn insn = classify(address, &length, &rex);
  const int ip_reg = UC_X86_REG_RIP;
  // Advanced first as the common case; the final HLT and a CPUID that raises #VC put it back.
  set_reg(ip_reg, address + length);
  try {
    switch (insn) {
      case Insn::kHlt:
        // With max_halts 3, two HLTs are passed and the third ends the run with ip on it. A value
        // of 0 acts like 1.
        if (++outcome_.halts >= max_halts_) {
          set_reg(ip_reg, address);
          return false;
        }
        return true;
      case Insn::kCpuid: {
        if (machine_.mode() == sev::Mode::kSevEs ||
            machine_.mode() == sev::Mode::kSnp) {
          // The #VC frame must hold the address of the CPUID itself; the guest's handler has to
          // step over it, or it would fault again.
          set_reg(ip_reg, address);
          return deliver_vc();
        }
        // ECX selects a subleaf only for the leaves that have them.
        const u32 leaf = u32(reg(UC_X86_REG_EAX));
        const hw::CpuidRegs r = hw::sim::cpuid_table(
            leaf, cpuid_subleaf_indexed(leaf) ? u32(reg(UC_X86_REG_ECX)) : 0);
        // The indexes follow the processor's encoding, where 1 is ECX, 2 is EDX and 3 is EBX.
        set_gpr32(0, r.eax);
        set_gpr32(3, r.ebx);
        set_gpr32(1, r.ecx);
        set_gpr32(2, r.edx);
        return true;
      }
      case Insn::kRdmsr: {
        const u64 v = hw::rdmsr(u32(reg(UC_X86_REG_ECX)));
        set_gpr32(0, u32(v));
        set_gpr32(2, u32(v >> 32));
        return true;
      }
      case Insn::kWrmsr:
        hw::wrmsr(
            u32(reg(UC_X86_REG_ECX)),
            u64(u32(reg(UC_X86_REG_EDX))) << 32 | u32(reg(UC_X86_REG_EAX)));
        return true;
      case Insn::kVmgexit:
        // Caught here so that a termination request is recorded and the guest goes on to whatever
        // follows its VMGEXIT.
        try {
          machine_.hypervisor().vmgexit();
        } catch (const sev::GuestTerminated& t) {
          outcome_.terminations.push_back(t.termination);
        }
        return true;
      case Insn::kRdrand: {
        u8 modrm;
        read(address + length - 1, &modrm, 1);
        // REX bit 0 selects the upper eight registers and bit 3 a 64-bit result: 49 0F C7 F3 gives
        // 3 | 8 = 11, all of R11.
        const unsigned r = (modrm & 7) | (rex & 1) << 3;
        unsigned long value = 0;
        const bool ok = hw::rdrand(&value);
        if (cpu_ == Cpu::k64 && (rex & 8))
          set_reg(kReg64[r], value);
        else
          set_gpr32(r, u32(value));
        // RDRAND reports success in CF and clears the other arithmetic flags.
        const u64 flags = reg(UC_X86_REG_EFLAGS) & ~kArithFlags;
        set_reg(UC_X86_REG_EFLAGS, flags | (ok ? kEflagsCf : 0));
        return true;
      }
      case Insn::kNone:
        break;
    }
  } catch (const sev::MachineFault& f) {
    outcome_.fault = f.what();
  } catch (const std::exception& e) {
    outcome_.fault = e.what();
  }
  return false;
}

// A #VC as the processor delivers it in 32-bit protected mode: the gate of
// vector 29 in the table IDTR names, EFLAGS, CS, EIP (of the CPUID) and the
// error code pushed on the current stack, interrupts off.
bool Guest::deliver_vc() {
  if (cpu_ != Cpu::k32) {
    outcome_.fault = "#VC in 64-bit code is not modelled here";
    return false;
  }
  const uc_x86_mmr idt = idtr();
  // The limit is the offset of the last valid byte, so gate 29 needs at least 29 * 8 + 7 = 239.
  if (idt.limit < kVcVector * 8 + 7) {
    outcome_.fault = "#VC beyond the interrupt table's limit (triple fault)";
    return false;
  }
  const u64 gate = r64(idt.base + kVcVector * 8);
  const bool present = (gate >> 47) & 1;
  const unsigned type = (gate >> 40) & 0xF;
  const u16 selector = u16(gate >> 16);
  // Type 0xE is a 32-bit interrupt gate. A trap gate would leave interrupts on, which the delivery
  // below does not do.
  if (!present || type != 0xE) {
    outcome_.fault = "#VC through a gate that is not a present interrupt gate";
    return false;
  }
  // With the same selector there is no change of privilege or stack, so CS need not be reloaded.
  if (selector != reg(UC_X86_REG_CS)) {
    outcome_.fault = "#VC gate selector differs from the running code segment";
    return false;
  }
  // The offset is split across the gate: 0x00128E0000083456 yields 0x3456 and 0x00120000, so
  // 0x00123456.
  const u32 handler = u32((gate & 0xFFFF) | ((gate >> 32) & 0xFFFF0000));
  const u32 eflags = u32(reg(UC_X86_REG_EFLAGS));
  u32 sp = u32(reg(UC_X86_REG_ESP));
  // Listed from the lowest address up, so the error code ends at ESP and the handler must drop it
  // before IRET.
  const u32 frame[4] = {vc_error_code_, u32(reg(UC_X86_REG_EIP)),
                        u32(reg(UC_X86_REG_CS)), eflags};
  sp -= sizeof frame;
  write(sp, frame, sizeof frame);
  set_reg(UC_X86_REG_ESP, sp);
  // Interrupts go off only after the old EFLAGS is in the frame, so IRET restores the earlier
  // state.
  set_reg(UC_X86_REG_EFLAGS, eflags & ~kEflagsIf);
  ++vc_count_;
  set_reg(UC_X86_REG_EIP, handler);
  return true;
}

}  // namespace guest32
