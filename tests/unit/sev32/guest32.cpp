#include "guest32.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "hw/cpu.h"
#include "hwsim.h"

namespace guest32 {

namespace {

constexpr u32 kGhcbMsr = 0xC0010130;
constexpr u32 kSevStatusMsr = 0xC0010131;
constexpr u32 kSvsmCaaMsr = 0xC001F000;
constexpr u32 kVcVector = 29;
constexpr u64 kEflagsCf = 1, kEflagsIf = 1u << 9;
constexpr u64 kArithFlags = 0x8D5;  // CF PF AF ZF SF OF
constexpr u64 kRunTimeoutUs = 20'000'000;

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

// ---- ImageElf -----------------------------------------------------------------

ImageElf::ImageElf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  const std::vector<u8> file((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (file.size() < sizeof(Elf64_Ehdr) || std::memcmp(file.data(), ELFMAG, 4))
    throw std::runtime_error(path + " is not an ELF file");
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(file.data());
  const auto* ph = reinterpret_cast<const Elf64_Phdr*>(file.data() + eh->e_phoff);
  for (unsigned i = 0; i < eh->e_phnum; ++i) {
    if (ph[i].p_type != PT_LOAD) continue;
    Segment s;
    s.offset = ph[i].p_vaddr;
    s.bytes.assign(file.begin() + long(ph[i].p_offset),
                   file.begin() + long(ph[i].p_offset + ph[i].p_filesz));
    s.memsz = ph[i].p_memsz;
    segments_.push_back(std::move(s));
  }
  const auto* sh = reinterpret_cast<const Elf64_Shdr*>(file.data() + eh->e_shoff);
  for (unsigned i = 0; i < eh->e_shnum; ++i) {
    if (sh[i].sh_type != SHT_SYMTAB) continue;
    const auto* syms = reinterpret_cast<const Elf64_Sym*>(file.data() + sh[i].sh_offset);
    const char* names =
        reinterpret_cast<const char*>(file.data() + sh[sh[i].sh_link].sh_offset);
    for (u64 n = 0; n < sh[i].sh_size / sizeof(Elf64_Sym); ++n)
      if (syms[n].st_name) symbols_[names + syms[n].st_name] = syms[n].st_value;
  }
}

u64 ImageElf::symbol(const std::string& name) const {
  auto it = symbols_.find(name);
  if (it == symbols_.end()) throw std::runtime_error("no symbol " + name);
  return it->second;
}

// ---- Guest --------------------------------------------------------------------

Guest::Guest(sev::SevMachine& machine, Cpu cpu) : machine_(machine), cpu_(cpu) {
  check(uc_open(UC_ARCH_X86, cpu == Cpu::k32 ? UC_MODE_32 : UC_MODE_64, &uc_),
        "uc_open");
  check(uc_mem_map(uc_, 0, kMemory, UC_PROT_ALL), "uc_mem_map");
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
  if (cpu == Cpu::k32) {
    set_flat_segments();
  } else {
    build_identity_paging();
  }
}

Guest::~Guest() { uc_close(uc_); }

void Guest::set_flat_segments() {
  set_reg(UC_X86_REG_CS, kSelCode32);
  for (int r : {UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_FS, UC_X86_REG_GS,
                UC_X86_REG_SS})
    set_reg(r, kSelData);
}

void Guest::build_identity_paging() {
  w64(kPml4, (kPml4 + 0x1000) | 0x3);
  for (u64 d = 0; d < 4; ++d) {
    w64(kPml4 + 0x1000 + d * 8, (kPml4 + 0x2000 + d * 0x1000) | 0x3);
    for (u64 i = 0; i < 512; ++i)
      w64(kPml4 + 0x2000 + d * 0x1000 + i * 8, (d << 30 | i << 21) | 0x83);
  }
  set_reg(UC_X86_REG_CR3, kPml4);
  set_reg(UC_X86_REG_CR4, 0x20 | 0x80);  // PAE, PGE
  set_efer(0x500);                       // LME, LMA
  set_reg(UC_X86_REG_CR0, 0x80000011);   // PE, ET, PG
}

void Guest::load(const ImageElf& image, u64 base) {
  image_ = &image;
  base_ = base;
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
  u64 v = 0;
  check(uc_reg_read(uc_, id, &v), "uc_reg_read");
  return v;
}
void Guest::set_reg(int id, u64 value) {
  check(uc_reg_write(uc_, id, &value), "uc_reg_write");
}
uc_x86_mmr Guest::idtr() const {
  uc_x86_mmr r{};
  check(uc_reg_read(uc_, UC_X86_REG_IDTR, &r), "IDTR");
  return r;
}
void Guest::set_efer(u64 value) {
  uc_x86_msr msr{0xC0000080, value};
  check(uc_reg_write(uc_, UC_X86_REG_MSR, &msr), "EFER");
}

Outcome Guest::call(u64 address, const std::vector<u32>& args,
                    unsigned max_halts) {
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
  const u64 sp = kStack - 8;
  w64(sp, kStop);
  set_reg(UC_X86_REG_RSP, sp);
  set_reg(UC_X86_REG_RDI, rdi);
  return start(address, kStop, max_halts);
}

Outcome Guest::run(u64 begin, u64 until, unsigned max_halts) {
  return start(begin, until, max_halts);
}

Outcome Guest::start(u64 begin, u64 until, unsigned max_halts) {
  outcome_ = Outcome{};
  max_halts_ = max_halts;
  const uc_err err = uc_emu_start(uc_, begin, until, kRunTimeoutUs, 0);
  outcome_.ip = reg(cpu_ == Cpu::k32 ? UC_X86_REG_EIP : UC_X86_REG_RIP);
  if (err != UC_ERR_OK && outcome_.fault.empty())
    outcome_.fault = uc_strerror(err);
  outcome_.returned = outcome_.fault.empty() && outcome_.ip == until;
  return outcome_;
}

void Guest::on_code(uc_engine*, u64 address, u32, void* self) {
  static_cast<Guest*>(self)->interpose(address);
}

// The emulator raises every processor exception here instead of through the
// guest's table: each one ends the run.
void Guest::on_interrupt(uc_engine*, u32 vector, void* self) {
  auto* g = static_cast<Guest*>(self);
  g->outcome_.fault = "processor exception " + std::to_string(vector);
  uc_emu_stop(g->uc_);
}

void Guest::finish(const char* why) {
  if (why) outcome_.fault = why;
  uc_emu_stop(uc_);
}

bool Guest::is_sim_msr(u32 msr) const {
  return msr == kGhcbMsr || msr == kSevStatusMsr || msr == kSvsmCaaMsr;
}

void Guest::interpose(u64 address) {
  u8 b[8] = {};
  read(address, b, sizeof b);
  const int ip_reg = cpu_ == Cpu::k32 ? UC_X86_REG_EIP : UC_X86_REG_RIP;
  auto resume_at = [&](u64 next) { set_reg(ip_reg, next); };

  try {
    if (b[0] == 0xF4) {  // HLT
      if (++outcome_.halts >= max_halts_)
        finish(nullptr);
      else
        resume_at(address + 1);
      return;
    }
    if (b[0] == 0x0F && b[1] == 0xA2) {  // CPUID
      if (machine_.mode() == sev::Mode::kSevEs ||
          machine_.mode() == sev::Mode::kSnp) {
        deliver_vc();
        return;
      }
      const hw::CpuidRegs r = hw::sim::cpuid_table(u32(reg(UC_X86_REG_EAX)),
                                                   u32(reg(UC_X86_REG_ECX)));
      set_reg(UC_X86_REG_EAX, r.eax);
      set_reg(UC_X86_REG_EBX, r.ebx);
      set_reg(UC_X86_REG_ECX, r.ecx);
      set_reg(UC_X86_REG_EDX, r.edx);
      resume_at(address + 2);
      return;
    }
    if (b[0] == 0x0F && (b[1] == 0x32 || b[1] == 0x30)) {  // RDMSR, WRMSR
      const u32 msr = u32(reg(UC_X86_REG_ECX));
      if (!is_sim_msr(msr)) return;  // the emulated processor's own
      if (b[1] == 0x32) {
        const u64 v = hw::rdmsr(msr);
        set_reg(UC_X86_REG_EAX, u32(v));
        set_reg(UC_X86_REG_EDX, u32(v >> 32));
      } else {
        hw::wrmsr(msr, u64(u32(reg(UC_X86_REG_EDX))) << 32 |
                           u32(reg(UC_X86_REG_EAX)));
      }
      resume_at(address + 2);
      return;
    }
    if (b[0] == 0xF3 && b[1] == 0x0F && b[2] == 0x01 && b[3] == 0xD9) {
      resume_at(address + 4);  // VMGEXIT, answered below
      try {
        machine_.hypervisor().vmgexit();
      } catch (const sev::GuestTerminated& t) {
        outcome_.terminations.push_back(t.termination);
      }
      return;
    }
    // RDRAND r32 / r64: [REX] 0F C7 /6 with a register operand.
    unsigned rex = 0, at = 0;
    if (cpu_ == Cpu::k64 && (b[0] & 0xF0) == 0x40) rex = b[at++];
    if (b[at] == 0x0F && b[at + 1] == 0xC7 && (b[at + 2] >> 6) == 3 &&
        ((b[at + 2] >> 3) & 7) == 6) {
      const unsigned rm = (b[at + 2] & 7) | ((rex & 1) << 3);
      unsigned long value = 0;
      const bool ok = hw::rdrand(&value);
      if (cpu_ == Cpu::k64)
        set_reg(kReg64[rm], (rex & 8) ? value : u32(value));
      else
        set_reg(kReg32[rm], u32(value));
      u64 flags = reg(UC_X86_REG_EFLAGS) & ~kArithFlags;
      set_reg(UC_X86_REG_EFLAGS, flags | (ok ? kEflagsCf : 0));
      resume_at(address + at + 3);
      return;
    }
  } catch (const sev::MachineFault& f) {
    finish(f.what());
  } catch (const std::exception& e) {
    finish(e.what());
  }
}

// A #VC as the processor delivers it in 32-bit protected mode: the gate of
// vector 29 in the table IDTR names, EFLAGS, CS, EIP (of the CPUID) and the
// error code pushed on the current stack, interrupts off.
void Guest::deliver_vc() {
  if (cpu_ != Cpu::k32) {
    finish("#VC in 64-bit code is not modelled here");
    return;
  }
  const uc_x86_mmr idt = idtr();
  if (idt.limit < kVcVector * 8 + 7) {
    finish("#VC beyond the interrupt table's limit (triple fault)");
    return;
  }
  const u64 gate = r64(idt.base + kVcVector * 8);
  const bool present = (gate >> 47) & 1;
  const unsigned type = (gate >> 40) & 0xF;
  const u16 selector = u16(gate >> 16);
  if (!present || type != 0xE) {
    finish("#VC through a gate that is not a present 32-bit interrupt gate");
    return;
  }
  if (selector != reg(UC_X86_REG_CS)) {
    finish("#VC gate selector differs from the running code segment");
    return;
  }
  const u32 handler = u32((gate & 0xFFFF) | ((gate >> 32) & 0xFFFF0000));
  const u32 eflags = u32(reg(UC_X86_REG_EFLAGS));
  u32 sp = u32(reg(UC_X86_REG_ESP));
  const u32 frame[4] = {vc_error_code_, u32(reg(UC_X86_REG_EIP)),
                        u32(reg(UC_X86_REG_CS)), eflags};
  sp -= sizeof frame;
  write(sp, frame, sizeof frame);
  set_reg(UC_X86_REG_ESP, sp);
  set_reg(UC_X86_REG_EFLAGS, eflags & ~kEflagsIf);
  ++vc_count_;
  set_reg(UC_X86_REG_EIP, handler);
}

}  // namespace guest32
