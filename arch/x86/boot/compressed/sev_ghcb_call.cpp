// One call through a GHCB page and the classification of its answer.
#include "ghcb.h"
#include "hw/cpu.h"
#include "hw/phys.h"

// Sends one request to the hypervisor through the shared page and turns the reply into a result
// code. The request fields must be filled before the page address goes into the MSR and vmgexit
// hands over control; verify_exception_info then reads the reply from the same page.
es_result sev_es_ghcb_hv_call(ghcb* g, es_em_ctxt* ctxt, u64 exit_code,
                              u64 exit_info_1, u64 exit_info_2) {
  g->ghcb_usage = GHCB_USAGE_STANDARD;
  g->protocol_version = negotiated_ghcb_version;
  ghcb_set(*g, GHCB_SW_EXIT_CODE, exit_code);
  ghcb_set(*g, GHCB_SW_EXIT_INFO_1, exit_info_1);
  ghcb_set(*g, GHCB_SW_EXIT_INFO_2, exit_info_2);
  hw::wrmsr(GHCB_MSR, hw::phys_addr(g));
  hw::vmgexit();
  return verify_exception_info(g, ctxt);
}

es_result verify_exception_info(ghcb* g, es_em_ctxt* ctxt) {
  const u32 result = u32(g->save.sw_exit_info_1);
  if (result == 0) return ES_OK;
  if (result == GHCB_RESULT_EVENT) {
    const u64 event = g->save.sw_exit_info_2;
    const u64 vector = event & GHCB_EVENT_VECTOR_MASK;
    const u64 type = (event >> GHCB_EVENT_TYPE_SHIFT) & GHCB_EVENT_TYPE_MASK;
    if ((event & GHCB_EVENT_VALID) && type == GHCB_EVENT_TYPE_EXCEPTION &&
        (vector == X86_VECTOR_GP || vector == X86_VECTOR_UD)) {
      // ctxt is written only on this path, together with the ES_EXCEPTION result.
      ctxt->fi.vector = vector;
      if (event & GHCB_EVENT_ERROR_VALID) ctxt->fi.error_code = event >> 32;
      return ES_EXCEPTION;
    }
  }
  return ES_VMM_ERROR;
}
