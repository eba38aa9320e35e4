/*
 * Plays the SVSM that serves calls from a guest running above VMPL 0. serve() looks at the pending
 * byte in the calling area, clears it if the call is taken, and leaves the result in the guest's
 * RAX. Page validation goes through validate(), which works down the request list in guest memory
 * and executes PVALIDATE at VMPL 0. Calls are numbered by their place in calls_, and prepared
 * answers and missed calls are keyed by that number.
 */
#include "sev_svsm.h"

#include <cstring>

#include "hw/phys.h"
#include "hwsim.h"
#include "sev_machine.h"

namespace hw::sim::sev {

namespace {

constexpr u64 kCorePvalidate = 1;  // protocol 0, call 1
// An 8-byte header and 510 entries of 8 bytes take 4088 bytes, which fits one 4 KiB page.
constexpr unsigned kMaxEntries = 510;
constexpr u64 kRequestHeader = 8;

u64 entry_at(u64 request_gpa, unsigned i) {
  u64 e;
  std::memcpy(&e, hw::phys<u8>(request_gpa + kRequestHeader + 8 * u64(i)), 8);
  return e;
}

}  // namespace

void Svsm::serve(SvsmRegs& regs) {
  const size_t index = calls_.size();
  Call call{regs, regs, {}, hw::sim::interrupts_enabled(), false};
  volatile u8* pending = hw::phys<volatile u8>(caa_);

  if (regs.rax == kCorePvalidate) {
    u16 entries;
    std::memcpy(&entries, hw::phys<u8>(regs.rcx), 2);
    // Limits the copy when the guest's count is out of range; validate() reads the count again and
    // rejects it.
    const unsigned n = entries < kMaxEntries ? entries : kMaxEntries;
    const u8* request = hw::phys<u8>(regs.rcx);
    // Copied before the call is served, because validate() advances the index inside the guest's
    // own request.
    call.request.assign(request, request + kRequestHeader + 8 * u64(n));
  }

  const bool take = *pending == 1 && !not_taken_.count(index);
  // Traced first: the validations it makes follow it.
  const size_t event = machine_.trace().add(
      EventKind::kSvsmCall, regs.rax, regs.rax,
      "svsm call " + hex(regs.rax) + (take ? "" : " not taken"));
  // Not taken: the call was not left pending, or the SVSM is made to miss it.
  if (take) {
    *pending = 0;
    call.taken = true;
    // A prepared answer comes first and does not use up a busy reply.
    if (auto it = answers_.find(index); it != answers_.end()) {
      regs.rax = it->second;
    } else if (busy_ > 0) {
      --busy_;
      regs.rax = kSvsmBusy;
    } else if (regs.rax == kCorePvalidate) {
      regs.rax = validate(regs.rcx);
    } else if ((regs.rax >> 32) != 0) {
      regs.rax = kSvsmUnsupportedProtocol;
    } else {
      regs.rax = kSvsmUnsupportedCall;
    }
  }
  call.out = regs;
  // Reached only if serving did not throw: a validation that faults leaves a trace event but no
  // entry here.
  calls_.push_back(std::move(call));
  machine_.trace().set_reply(event, regs.rax);
}

u64 Svsm::validate(u64 request_gpa) {
  if (request_gpa & 7) return kSvsmInvalidAddress;
  u16 header[2];
  std::memcpy(header, hw::phys<u8>(request_gpa), 4);
  const u16 entries = header[0];
  u16 cur = header[1];
  if (entries > kMaxEntries || cur > entries) return kSvsmInvalidParameter;
  while (cur < entries) {
    const u64 e = entry_at(request_gpa, cur);
    // Entry 0x20000D means page 0x200000, size 1 (2 MiB), validate, and accept an unchanged page.
    const unsigned size = e & 3;
    const bool action = (e >> 2) & 1;
    const bool ignore_cf = (e >> 3) & 1;
    if (size > 1) return kSvsmInvalidParameter;
    bool unchanged = false;
    const int rc = machine_.rmp().pvalidate(e & ~u64(0xFFF), size == 1, action,
                                            &unchanged, 0, "svsm");
    if (rc != 0) return kSvsmPvalidateFailBase + u64(rc);
    if (unchanged && !ignore_cf) return kSvsmPvalidateUnchanged;
    ++cur;
    // Written back after each success, so on failure the header names the entry that failed: if
    // the second of three fails, the index stays at 1 and a repeated call resumes there.
    std::memcpy(hw::phys<u8>(request_gpa + 2), &cur, 2);
  }
  return kSvsmSuccess;
}

void Svsm::busy(unsigned calls) { busy_ = calls; }
void Svsm::leave_pending(unsigned nth) {
  // Counts from the calls already recorded: after two calls, nth 1 selects index 2, the next one.
  not_taken_[calls_.size() + nth - 1] = true;
}
void Svsm::answer(unsigned nth, u64 rax) {
  answers_[calls_.size() + nth - 1] = rax;
}

}  // namespace hw::sim::sev
