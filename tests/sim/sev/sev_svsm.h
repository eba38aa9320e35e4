// The SVSM: the secure service module that runs at VMPL 0 beside a guest at
// a higher VMPL and validates pages for it. The hypervisor runs it when the
// guest asks for VMPL 0; it serves the request the guest left in its calling
// area, as the published SVSM core protocol describes.
#pragma once

#include <map>
#include <vector>

#include "hw/cpu.h"
#include "hw/types.h"

namespace hw::sim::sev {

class SevMachine;

// Result codes in RAX (core protocol).
inline constexpr u64 kSvsmSuccess = 0;
inline constexpr u64 kSvsmIncomplete = 0x80000000;
inline constexpr u64 kSvsmUnsupportedProtocol = 0x80000001;
inline constexpr u64 kSvsmUnsupportedCall = 0x80000002;
inline constexpr u64 kSvsmInvalidAddress = 0x80000003;
inline constexpr u64 kSvsmInvalidParameter = 0x80000005;
inline constexpr u64 kSvsmBusy = 0x80000007;
inline constexpr u64 kSvsmPvalidateFailBase = 0x80001000;  // + PVALIDATE rc
inline constexpr u64 kSvsmPvalidateUnchanged = 0x80001010;

class Svsm {
 public:
  struct Call {
    SvsmRegs in;
    SvsmRegs out;
    std::vector<u8> request;  // the validation request as the guest built it
    bool interrupts_enabled;  // in the guest at the time of the call
    bool taken;               // the SVSM cleared call_pending
  };

  explicit Svsm(SevMachine& machine) : machine_(machine) {}

  // Where the calling area lies (set through SevMachine::place_svsm).
  void set_calling_area(u64 caa) { caa_ = caa; }
  u64 calling_area() const { return caa_; }

  // Run by the hypervisor at a request to run VMPL 0, with the guest's
  // registers.
  void serve(SvsmRegs& regs);

  // Fault injection, counted in calls from now (1 = the next call):
  void busy(unsigned calls);  // the next calls answer BUSY, doing nothing
  void leave_pending(unsigned nth);  // the SVSM does not take the nth call
  void answer(unsigned nth,
              u64 rax);  // the nth call answers rax, doing nothing

  const std::vector<Call>& calls() const { return calls_; }

 private:
  u64 validate(u64 request_gpa);

  SevMachine& machine_;
  u64 caa_ = 0;
  std::vector<Call> calls_;
  unsigned busy_ = 0;
  std::map<size_t, u64> answers_;  // by call index
  std::map<size_t, bool> not_taken_;
};

}  // namespace hw::sim::sev
