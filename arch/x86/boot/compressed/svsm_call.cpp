// An SVSM call through the GHCB MSR protocol: the guest asks the hypervisor
// to run VMPL 0, where the SVSM serves the request in the calling area. The
// GHCB MSR keeps the value it had before the call.
#include "hw/cpu.h"
#include "sev_guest.h"

void svsm_issue_call(svsm_call* call, u8* pending) {
  hw::SvsmRegs regs{call->rax, call->rcx, call->rdx, call->r8, call->r9};
  *pending = hw::svsm_vmgexit(regs, &call->caa->call_pending, *pending);
  call->rax_out = regs.rax;
  call->rcx_out = regs.rcx;
  call->rdx_out = regs.rdx;
  call->r8_out = regs.r8;
  call->r9_out = regs.r9;
}

int svsm_process_result_codes(const svsm_call* call) {
  switch (call->rax_out) {
    case 0:
      return 0;
    case SVSM_RESULT_INCOMPLETE:
    case SVSM_RESULT_BUSY:
      return SEV_EAGAIN;
    default:
      return SEV_EINVAL;
  }
}

int svsm_call_via_msr(svsm_call* call) {
  const u64 saved = hw::rdmsr(GHCB_MSR);
  hw::wrmsr(GHCB_MSR, MSRP_RUN_VMPL_REQUEST);  // VMPL 0 in bits 32-63

  u8 pending = 0;
  svsm_issue_call(call, &pending);

  const u64 reply = hw::rdmsr(GHCB_MSR);
  hw::wrmsr(GHCB_MSR, saved);

  if (pending != 0) return SEV_EINVAL;  // the SVSM did not take the call
  if ((reply & MSRP_CODE_AND_ERROR_MASK) != MSRP_RUN_VMPL_REPLY)
    return SEV_EINVAL;
  return svsm_process_result_codes(call);
}
