#include "sev_machine.h"

#include <cstring>

#include "hwsim.h"

namespace hw::sim::sev {

namespace {

SevMachine* g_machine = nullptr;

u64 status_for(Mode mode) {
  switch (mode) {
    case Mode::kNone:
      return 0;
    case Mode::kSev:
      return 0x1;
    case Mode::kSevEs:
      return 0x3;
    case Mode::kSnp:
      return 0x7;
  }
  return 0;
}

constexpr u32 kSvsmPresentBit = 1u << 28;

}  // namespace

GuestTerminated::GuestTerminated(Termination t)
    : std::runtime_error("guest terminated with set " + std::to_string(t.set) +
                         ", reason " + std::to_string(t.reason)),
      termination(t) {}

SevMachine::SevMachine(Mode mode)
    : mode_(mode), rmp_(*this), svsm_(*this), hypervisor_(*this) {
  if (g_machine) throw MachineFault("a second SevMachine while one is alive");
  g_machine = this;
  hw::sim::set_msr(kSevStatusMsrIndex, status_for(mode));
  hw::sim::set_msr(kGhcbMsrIndex, 0);
  program_cpuid();
  hw::sim::set_cpuid_hook([this](u32 l, u32 s) { return cpuid(l, s); });
  hw::sim::set_vmgexit_hook([this] { hypervisor_.vmgexit(); });
  hw::sim::set_pvalidate_hook(
      [this](unsigned long va, bool large, bool validate, bool* no_change) {
        return rmp_.pvalidate(va, large, validate, no_change, vmpl_, "");
      });
  hw::sim::set_rmpadjust_hook([this](unsigned long va, bool large, u64 attrs) {
    return rmp_.rmpadjust(va, large, attrs, vmpl_);
  });
  hw::sim::set_touch_hook([this](u64 address) { touch(address); });
}

SevMachine::~SevMachine() {
  hw::sim::set_cpuid_hook(nullptr);
  hw::sim::set_vmgexit_hook(nullptr);
  hw::sim::set_pvalidate_hook(nullptr);
  hw::sim::set_rmpadjust_hook(nullptr);
  hw::sim::set_touch_hook(nullptr);
  g_machine = nullptr;
}

void SevMachine::program_cpuid() {
  if (mode_ == Mode::kNone) return;
  const CpuidRegs top = hw::sim::cpuid_table(0x80000000, 0);
  if (top.eax < 0x8000001F)
    hw::sim::set_cpuid(0x80000000, 0, {0x8000001F, top.ebx, top.ecx, top.edx});
  // EAX: bit 1 SEV, bit 3 SEV-ES, bit 4 SEV-SNP; EBX bits 0-5: the C-bit.
  u32 eax = 1u << 1;
  if (mode_ == Mode::kSevEs || mode_ == Mode::kSnp) eax |= 1u << 3;
  if (mode_ == Mode::kSnp) eax |= 1u << 4;
  if (vmpl_ != 0) eax |= kSvsmPresentBit;
  const CpuidRegs old = hw::sim::cpuid_table(0x8000001F, 0);
  hw::sim::set_cpuid(0x8000001F, 0,
                     {eax, (old.ebx & ~0x3Fu) | cbit_, old.ecx, old.edx});
}

void SevMachine::set_cbit(unsigned position) {
  cbit_ = position;
  program_cpuid();
}

void SevMachine::place_svsm(u64 caa, unsigned guest_vmpl) {
  vmpl_ = guest_vmpl;
  svsm_.set_calling_area(caa);
  hw::sim::set_msr(kSvsmCaaMsrIndex, caa);
  program_cpuid();
}

void SevMachine::set_cr4(unsigned long value) { hw::sim::set_cr(4, value); }
void SevMachine::set_xcr0(u64 value) { hw::sim::set_xgetbv(0, value); }
void SevMachine::set_xss(u64 value) { hw::sim::set_msr(kXssMsrIndex, value); }

pt_regs SevMachine::deliver_vc(u64 exit_code, pt_regs frame) {
  if (!vc_handler_)
    fault("#VC " + hex(exit_code) + " with no #VC handler installed");
  if (in_vc_) fault("#VC " + hex(exit_code) + " inside the #VC handler");
  if (frame.ip == 0) frame.ip = reinterpret_cast<uintptr_t>(cpuid_insn_.data());
  frame.orig_ax = exit_code;
  in_vc_ = true;
  struct Leave {
    bool& flag;
    ~Leave() { flag = false; }
  } leave{in_vc_};
  vc_handler_(&frame, exit_code);
  last_frame_ = frame;
  trace_.add(EventKind::kVc, exit_code, frame.ip, "#vc " + hex(exit_code));
  return frame;
}

CpuidRegs SevMachine::cpuid(u32 leaf, u32 subleaf) {
  if (mode_ != Mode::kSevEs && mode_ != Mode::kSnp)
    return hw::sim::cpuid_table(leaf, subleaf);
  pt_regs frame;
  std::memset(&frame, 0xA5, sizeof frame);
  frame.ip = 0;
  frame.ax = (kFramePoison & ~u64(0xFFFFFFFF)) | leaf;
  frame.cx = (kFramePoison & ~u64(0xFFFFFFFF)) | subleaf;
  const uintptr_t insn = reinterpret_cast<uintptr_t>(cpuid_insn_.data());
  frame = deliver_vc(cpuid_exit_code_, frame);
  if (frame.ip != insn + 2)
    fault("the #VC handler returned to " + hex(frame.ip) +
          ", not past the CPUID instruction");
  return {u32(frame.ax), u32(frame.bx), u32(frame.cx), u32(frame.dx)};
}

void SevMachine::touch(u64 address) {
  const Rmp::Page p = rmp_.page(address);
  trace_.add(EventKind::kTouch, address, p.validated, "touch " + hex(address));
  if (mode_ == Mode::kSnp && p.private_page && !p.validated)
    flag("touch of " + hex(address) + " in a page not validated");
}

void SevMachine::fault(const std::string& what) { throw MachineFault(what); }

void SevMachine::terminated(unsigned set, unsigned reason) {
  termination_ = Termination{set, reason};
  throw GuestTerminated(*termination_);
}

}  // namespace hw::sim::sev
