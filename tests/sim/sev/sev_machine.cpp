/*
 * Connects the global hooks of the host simulation to one machine object, so that guest code
 * running as ordinary host code meets SEV behaviour. The constructor programs the MSRs and CPUID
 * leaves and then installs the hooks; the destructor takes them out again. In SEV-ES and SNP modes
 * a CPUID becomes a register frame passed through deliver_vc() to the guest's handler, and the
 * results are read back from the frame. Intercepted port I/O takes the same path. VMGEXIT,
 * PVALIDATE, RMPADJUST and memory touches go to the hypervisor, the RMP or the trace, with the
 * current VMPL supplied where it matters.
 */
#include "sev_machine.h"

#include <cstring>

#include "hwsim.h"

namespace hw::sim::sev {

namespace {

// The hooks are global, so two live machines would overwrite each other's; this pointer lets the
// constructor refuse the second.
SevMachine* g_machine = nullptr;

// The bits are cumulative: SEV is bit 0, SEV-ES adds bit 1 and SEV-SNP adds bit 2.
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
// The longest x86 instruction: a handler may read this many bytes at ip.
constexpr size_t kInsnBytesMax = 15;
constexpr u8 kNop = 0x90;
// A #VC handler that raises #VC this deep is taken to recurse without end.
constexpr unsigned kVcNestingLimit = 8;

}  // namespace

GuestTerminated::GuestTerminated(Termination t)
    : std::runtime_error("guest terminated with set " + std::to_string(t.set) +
                         ", reason " + std::to_string(t.reason)),
      termination(t) {}

SevMachine::SevMachine(Mode mode)
    : mode_(mode), rmp_(*this), svsm_(*this), hypervisor_(*this), ghcb_(*this) {
  // Must come before any hook is set. A constructor that throws runs no destructor, so the machine
  // already alive keeps its hooks and its claim on g_machine.
  if (g_machine) throw MachineFault("a second SevMachine while one is alive");
  g_machine = this;
  hw::sim::set_msr(kSevStatusMsrIndex, status_for(mode));
  hw::sim::set_msr(kGhcbMsrIndex, 0);
  program_cpuid();
  set_cpuid_insn({0x0F, 0xA2});
  hypervisor_.on_ghcb_page([this](u64 gpa) { ghcb_.serve(gpa); });
  hw::sim::set_cpuid_hook([this](u32 l, u32 s) { return cpuid(l, s); });
  hw::sim::set_vmgexit_hook([this] { hypervisor_.vmgexit(); });
  hw::sim::set_pvalidate_hook(
      [this](unsigned long va, bool large, bool validate, bool* no_change) {
        // vmpl_ is read at each call, so a later place_svsm() takes effect without installing the
        // hook again.
        return rmp_.pvalidate(va, large, validate, no_change, vmpl_, "");
      });
  hw::sim::set_rmpadjust_hook([this](unsigned long va, bool large, u64 attrs) {
    return rmp_.rmpadjust(va, large, attrs, vmpl_);
  });
  hw::sim::set_touch_hook([this](u64 address) { touch(address); });
}

SevMachine::~SevMachine() {
  // The hooks capture this and must not outlive the object. MSR values and CPUID entries are left
  // as they are.
  hw::sim::set_cpuid_hook(nullptr);
  hw::sim::set_vmgexit_hook(nullptr);
  hw::sim::set_pvalidate_hook(nullptr);
  hw::sim::set_rmpadjust_hook(nullptr);
  hw::sim::set_touch_hook(nullptr);
  hw::sim::set_port_hook(nullptr);
  g_machine = nullptr;
}

void SevMachine::program_cpuid() {
  if (mode_ == Mode::kNone) return;
  const CpuidRegs top = hw::sim::cpuid_table(0x80000000, 0);
  // Raises the highest extended leaf only when it is too low, so that guest code which checks the
  // range finds 0x8000001F.
  if (top.eax < 0x8000001F)
    hw::sim::set_cpuid(0x80000000, 0, {0x8000001F, top.ebx, top.ecx, top.edx});
  // EAX: bit 1 SEV, bit 3 SEV-ES, bit 4 SEV-SNP; EBX bits 0-5: the C-bit.
  u32 eax = 1u << 1;
  if (mode_ == Mode::kSevEs || mode_ == Mode::kSnp) eax |= 1u << 3;
  if (mode_ == Mode::kSnp) eax |= 1u << 4;
  if (vmpl_ != 0) eax |= kSvsmPresentBit;
  const CpuidRegs old = hw::sim::cpuid_table(0x8000001F, 0);
  // EAX is replaced whole, while EBX keeps its bits above the C-bit field. SNP at VMPL 0 gives EAX
  // 0x1A, and under an SVSM 0x1000001A. cbit_ is merged unmasked, so it must stay within 0-63.
  hw::sim::set_cpuid(0x8000001F, 0,
                     {eax, (old.ebx & ~0x3Fu) | cbit_, old.ecx, old.edx});
}

void SevMachine::set_cbit(unsigned position) {
  cbit_ = position;
  program_cpuid();
}

void SevMachine::place_svsm(u64 caa, unsigned guest_vmpl) {
  // Set before program_cpuid(), which derives the SVSM bit from it.
  vmpl_ = guest_vmpl;
  svsm_.set_calling_area(caa);
  hw::sim::set_msr(kSvsmCaaMsrIndex, caa);
  program_cpuid();
}

void SevMachine::set_cr4(unsigned long value) { hw::sim::set_cr(4, value); }
void SevMachine::set_xcr0(u64 value) { hw::sim::set_xgetbv(0, value); }
void SevMachine::set_xss(u64 value) { hw::sim::set_msr(kXssMsrIndex, value); }

void SevMachine::set_cpuid_insn(std::vector<u8> bytes) {
  // Padding lets a handler fetch a full-length instruction without reading past the buffer. The
  // buffer is replaced here, so an ip kept from an earlier frame no longer points into it.
  if (bytes.size() < kInsnBytesMax) bytes.resize(kInsnBytesMax, kNop);
  cpuid_insn_ = std::move(bytes);
}

void SevMachine::set_port_intercept(bool on) {
  if (!on) return hw::sim::set_port_hook(nullptr);
  hw::sim::set_port_hook([this](u16 port, int size, bool write, u32 value) {
    return port_io(port, size, write, value);
  });
}

pt_regs SevMachine::deliver_vc(u64 exit_code, pt_regs frame) {
  if (!vc_handler_)
    fault("#VC " + hex(exit_code) + " with no #VC handler installed");
  if (vc_depth_ > 0) {
    // The outer handler would find its half-built request or unread answer overwritten if the
    // nested one used the same GHCB page.
    if (ghcb_.request_in_flight())
      fault("#VC " + hex(exit_code) +
            " inside the #VC handler while its GHCB request is being built "
            "or read");
    // Eight handlers may be active at once; a ninth delivery faults here instead of exhausting the
    // host stack.
    if (vc_depth_ >= kVcNestingLimit)
      fault("#VC " + hex(exit_code) + " nested " + std::to_string(vc_depth_) +
            " deep: the #VC handler raises #VC without end");
  }
  if (frame.ip == 0) frame.ip = reinterpret_cast<uintptr_t>(cpuid_insn_.data());
  frame.orig_ax = exit_code;
  ++vc_depth_;
  // The handler may leave by exception, for instance on guest termination, so the depth is
  // restored by a destructor.
  struct Leave {
    unsigned& depth;
    ~Leave() { --depth; }
  } leave{vc_depth_};
  vc_handler_(&frame, exit_code);
  // Stored after the handler returns, so with nested #VCs the outermost frame is the one that
  // remains. The trace entry likewise follows the exchanges the handler made, and is absent if it
  // threw.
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
  // The inputs fill the low halves over poison: leaf 1 arrives as 0xA5A5A5A500000001, so a handler
  // that takes the whole register for the leaf goes wrong visibly.
  frame.ax = (kFramePoison & ~u64(0xFFFFFFFF)) | leaf;
  frame.cx = (kFramePoison & ~u64(0xFFFFFFFF)) | subleaf;
  const uintptr_t insn = reinterpret_cast<uintptr_t>(cpuid_insn_.data());
  frame = deliver_vc(cpuid_exit_code_, frame);
  // The handler has to advance ip itself. Two bytes are expected whatever set_cpuid_insn()
  // installed.
  if (frame.ip != insn + 2)
    fault("the #VC handler returned to " + hex(frame.ip) +
          ", not past the CPUID instruction");
  return {u32(frame.ax), u32(frame.bx), u32(frame.cx), u32(frame.dx)};
}

u32 SevMachine::port_io(u16 port, int size, bool write, u32 value) {
  // OUT DX, AL / AX / EAX and IN AL / AX / EAX, DX, then NOPs.
  std::vector<u8> insn(kInsnBytesMax, kNop);
  size_t length = 0;
  // The operand-size prefix makes the 32-bit form a 16-bit one: a 16-bit IN is 66 ED, length 2,
  // and an 8-bit IN is EC, length 1.
  if (size == 2) insn[length++] = 0x66;
  insn[length++] = u8((write ? 0xEE : 0xEC) | (size == 1 ? 0 : 1));

  const u64 mask = size == 4 ? 0xFFFFFFFFull : (u64(1) << (8 * size)) - 1;
  pt_regs frame;
  std::memset(&frame, 0xA5, sizeof frame);
  frame.ip = reinterpret_cast<uintptr_t>(insn.data());
  frame.dx = (kFramePoison & ~u64(0xFFFF)) | port;
  frame.ax = write ? (kFramePoison & ~mask) | (value & mask) : kFramePoison;
  frame = deliver_vc(kExitIoio, frame);
  if (frame.ip != reinterpret_cast<uintptr_t>(insn.data()) + length)
    fault("the #VC handler returned to " + hex(frame.ip) +
          ", not past the port instruction");
  if (write) return 0;
  // As on x86, a 32-bit IN clears the upper half of RAX, while narrower ones preserve the rest. An
  // 8-bit IN of 0x41 must leave 0xA5A5A5A5A5A5A541; another result is flagged, and the masked
  // value is still returned.
  const u64 kept = size == 4 ? 0 : kFramePoison & ~mask;
  if ((frame.ax & ~mask) != kept)
    flag("IN of " + std::to_string(8 * size) + " bits left RAX " +
         hex(frame.ax));
  return u32(frame.ax & mask);
}

void SevMachine::touch(u64 address) {
  const Rmp::Page p = rmp_.page(address);
  trace_.add(EventKind::kTouch, address, p.validated, "touch " + hex(address));
  // Shared pages are exempt, since validation applies to pages the guest owns.
  if (mode_ == Mode::kSnp && p.private_page && !p.validated)
    flag("touch of " + hex(address) + " in a page not validated");
}

void SevMachine::fault(const std::string& what) { throw MachineFault(what); }

void SevMachine::terminated(unsigned set, unsigned reason) {
  // Recorded before the throw, so termination() still gives the answer after the exception has
  // been handled.
  termination_ = Termination{set, reason};
  throw GuestTerminated(*termination_);
}

}  // namespace hw::sim::sev
