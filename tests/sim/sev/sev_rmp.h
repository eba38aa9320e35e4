// The reverse map table of an SEV-SNP guest: for every 4 KiB page of guest
// memory, whether the guest owns it (private) or the hypervisor does
// (shared), and whether the guest has validated it. PVALIDATE and RMPADJUST
// behave as the processor executes them; the hypervisor's page assignment
// clears the validated state.
#pragma once

#include <map>

#include "hw/types.h"
#include "sev_trace.h"

namespace hw::sim::sev {

class SevMachine;

// Results of PVALIDATE and RMPADJUST in EAX.
inline constexpr int kRmpSuccess = 0;
inline constexpr int kRmpFailInput = 1;
inline constexpr int kRmpFailPermission = 2;
inline constexpr int kRmpFailSizeMismatch = 6;

class Rmp {
 public:
  struct Page {
    bool private_page;  // owned by the guest
    bool validated;
    bool operator==(const Page&) const = default;
  };

  explicit Rmp(SevMachine& machine) : machine_(machine) {}

  // The state of every page not set otherwise; by default private and
  // validated, as memory that the launch placed.
  void set_default(Page page) { default_ = page; }
  // Sets every page of [start, end) (rounded out to pages).
  void set(u64 start, u64 end, Page page);
  Page page(u64 address) const;

  // The instructions, executed at the given VMPL; who names the executor in
  // the trace ("" for the guest, "svsm" for the SVSM).
  int pvalidate(u64 vaddr, bool large, bool validate, bool* no_change,
                unsigned vmpl, const char* who);
  int rmpadjust(u64 vaddr, bool large, u64 attrs, unsigned vmpl);

  // The hypervisor assigns a page to the guest (private, not validated; a
  // page already private is left as it is) or takes it back (shared).
  void assign(u64 gpa, bool to_guest);

  // Fault injection: the nth PVALIDATE from now (1 = the next) returns rc,
  // or reports no change (carry) when rc is 0, without touching the RMP.
  void fail_pvalidate(unsigned nth, int rc);
  unsigned pvalidate_count() const { return pvalidates_; }

 private:
  SevMachine& machine_;
  Page default_{true, true};
  std::map<u64, Page> pages_;  // by page frame number
  unsigned pvalidates_ = 0;
  unsigned fail_at_ = 0;
  int fail_rc_ = 0;
};

}  // namespace hw::sim::sev
