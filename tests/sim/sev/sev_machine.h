// A simulated SEV machine for host tests of the guest code: the CPU as an
// SEV, SEV-ES or SEV-SNP guest sees it (SEV status, GHCB, SVSM calling-area
// and XSS MSRs; CR4; XCR0; the interrupt flag; the VMPL; CPUID raising #VC),
// the hypervisor answering each VMGEXIT (GHCB MSR protocol and GHCB page
// calls), the RMP and an SVSM. It sits behind
// the include/hw/ host simulation (tests/sim/hwsim.h): construct one after
// hw::sim::reset() and the code under test talks to it through the ordinary
// platform calls. One machine at a time.
//
// A #VC may be raised inside the #VC handler only while the guest's GHCB
// page holds no request being built or read (before its first use, or with
// the hypervisor's last answer left as it was); anything else is a machine
// fault, as is a #VC that nests without end.
//
// A termination request ends the test case: the hypervisor records it and
// throws GuestTerminated out of the code under test. Anything the real
// machine would not survive (a #VC with no handler, PVALIDATE above VMPL 0,
// an unknown request) throws MachineFault. Guest behaviour that the machine
// survives but a test should see (a touch of an unvalidated page, reserved
// request bits set) is flagged in violations().
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hw/types.h"
#include "pt_regs.h"
#include "sev_ghcb_protocol.h"
#include "sev_hypervisor.h"
#include "sev_rmp.h"
#include "sev_svsm.h"
#include "sev_trace.h"

namespace hw::sim::sev {

enum class Mode { kNone, kSev, kSevEs, kSnp };

inline constexpr u32 kGhcbMsrIndex = 0xC0010130;
inline constexpr u32 kSevStatusMsrIndex = 0xC0010131;
inline constexpr u32 kSvsmCaaMsrIndex = 0xC001F000;
inline constexpr u32 kXssMsrIndex = 0xDA0;
// A #VC's error code is the exit code of the event (sev_ghcb_protocol.h).
inline constexpr u64 kVcCpuid = kExitCpuid;

struct Termination {
  unsigned set;
  unsigned reason;
  bool operator==(const Termination&) const = default;
};

class GuestTerminated : public std::runtime_error {
 public:
  explicit GuestTerminated(Termination t);
  Termination termination;
};

class MachineFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SevMachine {
 public:
  // A #VC handler as the entry stub calls it.
  using VcHandler = void (*)(pt_regs* regs, u64 exit_code);

  // Programs the SEV status MSR and CPUID leaves 0x80000000 and 0x8000001F
  // for the mode (C-bit 51) and installs the machine behind include/hw/.
  explicit SevMachine(Mode mode);
  ~SevMachine();
  SevMachine(const SevMachine&) = delete;
  SevMachine& operator=(const SevMachine&) = delete;

  Mode mode() const { return mode_; }
  Hypervisor& hypervisor() { return hypervisor_; }
  GhcbProtocol& ghcb() { return ghcb_; }
  Rmp& rmp() { return rmp_; }
  Svsm& svsm() { return svsm_; }
  Trace& trace() { return trace_; }

  // ---- CPU ----
  unsigned cbit() const { return cbit_; }
  void set_cbit(unsigned position);
  unsigned vmpl() const { return vmpl_; }
  // Runs the guest at guest_vmpl (1-3) under an SVSM at VMPL 0 whose calling
  // area is at caa: SVSM_CAA MSR, and CPUID 0x8000001F EAX bit 28.
  void place_svsm(u64 caa, unsigned guest_vmpl);
  void set_cr4(unsigned long value);
  void set_xcr0(u64 value);
  void set_xss(u64 value);

  // ---- #VC ----
  // The handler a CPUID of the code under test is delivered to in SEV-ES and
  // SNP modes (the first-stage handler of the 64-bit entry, or the full one).
  void set_vc_handler(VcHandler handler) { vc_handler_ = handler; }
  // The bytes the frame's ip points at for a CPUID #VC (default 0F A2,
  // followed by NOPs up to the longest instruction) and the exit code
  // delivered (default 0x72).
  void set_cpuid_insn(std::vector<u8> bytes);
  void set_cpuid_exit_code(u64 exit_code) { cpuid_exit_code_ = exit_code; }
  // Delivers one #VC to the handler with the given frame (ip 0 means the
  // CPUID instruction bytes above) and returns the frame as the handler
  // left it.
  pt_regs deliver_vc(u64 exit_code, pt_regs frame);
  // The frame the latest #VC handler returned.
  const pt_regs& last_vc_frame() const { return last_frame_; }
  // Port I/O of the code under test raises #VC (exit code 0x7B, the frame's
  // ip at IN or OUT with DX), as it does in an SEV-ES guest; off by default.
  void set_port_intercept(bool on);
  // Register values a #VC frame starts with, so that a handler that does
  // not write a whole register shows (the low 32 bits carry the inputs).
  static constexpr u64 kFramePoison = 0xA5A5A5A5A5A5A5A5ull;

  // ---- outcome ----
  std::optional<Termination> termination() const { return termination_; }
  const std::vector<std::string>& violations() const { return violations_; }

  // For the parts of the machine.
  [[noreturn]] void fault(const std::string& what);
  void flag(std::string what) { violations_.push_back(std::move(what)); }
  [[noreturn]] void terminated(unsigned set, unsigned reason);

 private:
  CpuidRegs cpuid(u32 leaf, u32 subleaf);
  u32 port_io(u16 port, int size, bool write, u32 value);
  void touch(u64 address);
  void program_cpuid();

  Mode mode_;
  unsigned cbit_ = 51;
  unsigned vmpl_ = 0;
  Trace trace_;
  Rmp rmp_;
  Svsm svsm_;
  Hypervisor hypervisor_;
  GhcbProtocol ghcb_;
  VcHandler vc_handler_ = nullptr;
  unsigned vc_depth_ = 0;
  std::vector<u8> cpuid_insn_;
  u64 cpuid_exit_code_ = kVcCpuid;
  pt_regs last_frame_{};
  std::optional<Termination> termination_;
  std::vector<std::string> violations_;
};

// Runs body and returns the termination it ended in, or nullopt when it
// returned normally.
template <typename Body>
std::optional<Termination> run_guest(Body&& body) {
  try {
    body();
  } catch (const GuestTerminated& t) {
    return t.termination;
  }
  return std::nullopt;
}

}  // namespace hw::sim::sev
