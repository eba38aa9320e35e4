// The hypervisor's side of calls through a GHCB page (AMD's published
// GHCB interface, standard layout): at a VMGEXIT whose GHCB MSR holds a page
// address it checks the page (the registered one under SEV-SNP, shared, the
// standard usage, a protocol version it speaks, the exit fields and the
// inputs each exit needs marked valid), serves the exit, clears the valid
// bitmap and marks what it returns. Port I/O goes to the device models bound
// in the host simulation (string data through the shared buffer), CPUID to
// its CPUID table, RDTSC and RDTSCP to a counter of its own.
//
// The page offsets here are written from AMD's layout, not taken from
// the guest's headers.
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include "hw/types.h"

namespace hw::sim::sev {

class SevMachine;

// Exit codes the protocol serves.
inline constexpr u64 kExitRdtsc = 0x6E;
inline constexpr u64 kExitCpuid = 0x72;
inline constexpr u64 kExitIoio = 0x7B;
inline constexpr u64 kExitRdtscp = 0x87;
inline constexpr u64 kExitTerminate = 0x8000FFFE;

// Page offsets of the fields (valid bit = offset / 8).
namespace ghcb_offset {
inline constexpr unsigned kXss = 0x140;
inline constexpr unsigned kRax = 0x1F8;
inline constexpr unsigned kRcx = 0x308;
inline constexpr unsigned kRdx = 0x310;
inline constexpr unsigned kRbx = 0x318;
inline constexpr unsigned kExitCode = 0x390;
inline constexpr unsigned kExitInfo1 = 0x398;
inline constexpr unsigned kExitInfo2 = 0x3A0;
inline constexpr unsigned kScratch = 0x3A8;
inline constexpr unsigned kXcr0 = 0x3E8;
inline constexpr unsigned kValidBitmap = 0x3F0;
inline constexpr unsigned kSharedBuffer = 0x800;
inline constexpr unsigned kSharedBufferSize = 2032;
inline constexpr unsigned kProtocolVersion = 0xFFA;
inline constexpr unsigned kUsage = 0xFFC;
}  // namespace ghcb_offset

// Why the hypervisor refused a call: the reason it returns in sw_exit_info_2
// with the result 2 in sw_exit_info_1.
enum class Refusal : u64 {
  kNone = 0,
  kNotRegistered = 1,
  kInvalidUsage = 2,
  kInvalidScratch = 3,
  kMissingInput = 4,
  kInvalidInput = 5,
};

// A change to the hypervisor's answers through the page, for the nth call
// of one exit code after it was injected (1 = the next; exit code 0 counts
// every call), or for every such call when nth is 0.
struct GhcbFault {
  enum class Kind {
    kDropValid,      // the answer's valid bit `bit` is cleared
    kKeepGuestBits,  // the valid bitmap is not cleared before the answer
    kEvent,          // result 1 with `value` as the event to inject
    kError,          // result `value`, reason `value2`
    kField,          // the 8-byte field at offset `bit` answers `value`
  };
  Kind kind;
  u64 exit_code = 0;
  unsigned nth = 0;
  unsigned bit = 0;
  u64 value = 0;
  u64 value2 = 0;

  static GhcbFault drop_valid(unsigned offset, u64 exit_code = 0,
                              unsigned nth = 0);
  static GhcbFault keep_guest_bits(u64 exit_code = 0, unsigned nth = 0);
  static GhcbFault event(u64 event, u64 exit_code = 0, unsigned nth = 0);
  static GhcbFault error(u64 result, u64 reason, u64 exit_code = 0,
                         unsigned nth = 0);
  static GhcbFault field(unsigned offset, u64 value, u64 exit_code = 0,
                         unsigned nth = 0);
};

// One call as the hypervisor found it in the page.
struct GhcbCall {
  u64 gpa = 0;
  u64 exit_code = 0, exit_info_1 = 0, exit_info_2 = 0;
  std::array<u64, 2> valid{};  // the guest's valid bitmap
  u16 protocol_version = 0;
  u32 usage = 0;
  u64 rax = 0, rcx = 0, xcr0 = 0, xss = 0, scratch = 0;
  std::vector<u8> data;  // the elements of a string OUT, in order
  Refusal refusal = Refusal::kNone;

  // The guest marked the field at this page offset valid.
  bool sent(unsigned offset) const;
};

class GhcbProtocol {
 public:
  explicit GhcbProtocol(SevMachine& machine) : machine_(machine) {}

  // One call through the page at gpa.
  void serve(u64 gpa);

  // The page the guest uses as its GHCB: a call through another page is a
  // machine fault. Under SEV-SNP the registered page is expected anyway.
  void expect_page(u64 gpa) { expected_ = gpa; }
  // The page the guest has used as its GHCB (registered, or called
  // through), 0 before.
  u64 page() const;
  // The guest has changed the valid bitmap of that page since the
  // hypervisor's last answer: a request is being built (or the page was
  // invalidated for one), so a #VC now would overwrite it.
  bool request_in_flight() const;

  // The counter RDTSC and RDTSCP read (each read adds step) and RDTSCP's
  // auxiliary value.
  void set_tsc(u64 value, u64 step) {
    tsc_ = value;
    tsc_step_ = step;
  }
  void set_tsc_aux(u32 aux) { tsc_aux_ = aux; }

  void inject(GhcbFault fault);

  const std::vector<GhcbCall>& calls() const { return calls_; }
  std::vector<GhcbCall> calls(u64 exit_code) const;
  void clear_calls() { calls_.clear(); }

 private:
  struct Armed {
    GhcbFault fault;
    unsigned at;  // call count (of its exit code) at which it fires; 0 every
  };
  struct Answer;

  void serve_ioio(GhcbCall& call, Answer& answer);
  void serve_cpuid(GhcbCall& call, Answer& answer);
  void serve_rdtsc(GhcbCall& call, Answer& answer);
  void check_stale_bits(const GhcbCall& call);
  void finish(u64 gpa, GhcbCall& call, Answer& answer);
  unsigned& count(u64 exit_code) { return counts_[exit_code]; }

  SevMachine& machine_;
  u64 expected_ = 0;
  u64 last_gpa_ = 0;
  std::array<u64, 2> left_{};  // the bitmap the last answer left
  u64 tsc_ = 0, tsc_step_ = 0;
  u32 tsc_aux_ = 0;
  std::vector<Armed> faults_;
  std::map<u64, unsigned> counts_;  // by exit code; 0: all calls
  std::vector<GhcbCall> calls_;
};

}  // namespace hw::sim::sev
