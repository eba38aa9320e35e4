// RDTSC and RDTSCP under #VC: the time-stamp counter (and, for RDTSCP, the
// auxiliary value) asked of the hypervisor through the boot GHCB page.
#include "confidential_guest.h"
#include "vc_emulate.h"

namespace {

// Secure TSC: the hypervisor's counter must not be believed.
constexpr u64 kSevStatusSecureTsc = 1ull << 11;

}  // namespace

es_result vc_emulate_rdtsc(ghcb* g, es_em_ctxt* ctxt, u64 exit_code) {
  if (sev_status_value & kSevStatusSecureTsc) return ES_UNSUPPORTED;
  const es_result r = sev_es_ghcb_hv_call(g, ctxt, exit_code, 0, 0);
  if (r != ES_OK) return r;
  const bool rdtscp = exit_code == NAE_RDTSCP;
  if (!ghcb_is_valid(*g, GHCB_RAX) || !ghcb_is_valid(*g, GHCB_RDX) ||
      (rdtscp && !ghcb_is_valid(*g, GHCB_RCX)))
    return ES_VMM_ERROR;
  // Both instructions write 32-bit registers: the upper halves become zero.
  pt_regs& regs = *ctxt->regs;
  regs.ax = u32(ghcb_get(*g, GHCB_RAX));
  regs.dx = u32(ghcb_get(*g, GHCB_RDX));
  if (rdtscp) regs.cx = u32(ghcb_get(*g, GHCB_RCX));
  return ES_OK;
}
