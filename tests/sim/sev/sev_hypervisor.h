// The hypervisor behind a simulated SEV-ES / SEV-SNP guest. At each VMGEXIT
// it reads the GHCB MSR: a GHCB MSR protocol request (code in bits 0-11) is
// answered by the handler registered for its code, and the reply is left in
// the MSR; a page-aligned address is a call through that GHCB page, handed to
// the page handler. The default handlers follow AMD's published GHCB interface;
// tests replace or add handlers, and inject faults into replies.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hw/types.h"

namespace hw::sim::sev {

class SevMachine;

// GHCB MSR protocol codes.
inline constexpr u16 kSevInfoReply = 0x001;
inline constexpr u16 kSevInfoRequest = 0x002;
inline constexpr u16 kCpuidRequest = 0x004;
inline constexpr u16 kCpuidReply = 0x005;
inline constexpr u16 kRegisterRequest = 0x012;
inline constexpr u16 kRegisterReply = 0x013;
inline constexpr u16 kPageStateRequest = 0x014;
inline constexpr u16 kPageStateReply = 0x015;
inline constexpr u16 kRunVmplRequest = 0x016;
inline constexpr u16 kRunVmplReply = 0x017;
inline constexpr u16 kFeaturesRequest = 0x080;
inline constexpr u16 kFeaturesReply = 0x081;
inline constexpr u16 kTerminateRequest = 0x100;

// Hypervisor feature bits (bit n of the bitmap, bit 12 + n of the reply).
inline constexpr u64 kFeatureSnp = 1ull << 0;
inline constexpr u64 kFeatureApHlt = 1ull << 1;  // not a feature the guest uses
inline constexpr u64 kFeatureMultiVmpl = 1ull << 5;

// A change to the replies of one kind of request: reply = (reply & ~clear)
// | set, for the nth such request after the fault was injected (1 = the
// next), or for every one when nth is 0.
struct Fault {
  u16 request;
  unsigned nth = 0;
  u64 clear = 0;
  u64 set = 0;

  // The reply carries another code.
  static Fault wrong_code(u16 request, u16 code, unsigned nth = 0);
  // Bits set in the reply that the protocol reserves or does not read.
  static Fault junk(u16 request, u64 bits, unsigned nth = 0);
  // A non-zero error code in bits 32-63 (page-state change, run VMPL).
  static Fault error(u16 request, u32 error, unsigned nth = 0);
  // The whole reply replaced (a refusal, a reply left unanswered).
  static Fault replace(u16 request, u64 reply, unsigned nth = 0);
};

class Hypervisor {
 public:
  // Answers one MSR protocol request; returns the reply.
  using Handler = std::function<u64(u64 request)>;
  // Serves one call through the GHCB page at gpa.
  using PageHandler = std::function<void(u64 gpa)>;

  explicit Hypervisor(SevMachine& machine);

  // One VMGEXIT. The simulated CPU calls it; a CPU emulator running guest
  // code calls it at its VMGEXIT instruction.
  void vmgexit();

  // Replace the handler of one request code, or add one.
  void on_request(u16 code, Handler handler);
  // The page handler: the machine's GHCB page protocol
  // (sev_ghcb_protocol.h) unless a test installs its own.
  void on_ghcb_page(PageHandler handler);

  // Protocol versions supported (default 1 to 2) and feature bitmap
  // (default SNP).
  void set_versions(u16 lowest, u16 highest);
  u16 lowest_version() const { return lowest_; }
  u16 highest_version() const { return highest_; }
  void set_features(u64 features) { features_ = features; }

  void inject(Fault fault);

  // Requests seen so far, of one code.
  unsigned requests(u16 code) const;
  // The page the guest registered as its GHCB, 0 when none.
  u64 registered_ghcb() const { return registered_; }

 private:
  struct ArmedFault {
    Fault fault;
    unsigned at;  // request count at which it fires; 0 = every
  };

  u64 sev_info(u64 request);
  u64 cpuid(u64 request);
  u64 register_ghcb(u64 request);
  u64 page_state(u64 request);
  u64 run_vmpl(u64 request);
  u64 terminate(u64 request);
  u64 apply_faults(u16 code, u64 reply);

  SevMachine& machine_;
  std::map<u16, Handler> handlers_;
  PageHandler page_handler_;
  std::map<u16, unsigned> counts_;
  std::vector<ArmedFault> faults_;
  u16 lowest_ = 1, highest_ = 2;
  u64 features_ = kFeatureSnp;
  u64 registered_ = 0;
};

// Readable form of a GHCB MSR request, as the trace shows it.
std::string describe_request(u64 request);

}  // namespace hw::sim::sev
