// CPUID under #VC: answered from the SNP CPUID table with live values asked
// through the boot GHCB page, or, without a table, asked of the hypervisor
// directly.
#include "cpu_capabilities.h"
#include "hw/cpu.h"
#include "snp_cpuid.h"
#include "vc_emulate.h"

namespace {

constexpr unsigned long kCr4Osxsave = 1ul << 18;
// XCR0 at reset: x87 only.
constexpr u64 kXcr0Reset = 1;
constexpr u64 kLeafXsave = 0xD;
constexpr u64 kSubleafXsaveSupervisor = 1;

u64 current_xcr0() {
  return (hw::read_cr4() & kCr4Osxsave) ? hw::xgetbv(0) : kXcr0Reset;
}

bool answer_complete(const ghcb& g) {
  return ghcb_is_valid(g, GHCB_RAX) && ghcb_is_valid(g, GHCB_RBX) &&
         ghcb_is_valid(g, GHCB_RCX) && ghcb_is_valid(g, GHCB_RDX);
}

// The hypervisor asked directly, for a guest without a CPUID table.
es_result cpuid_from_hypervisor(ghcb* g, es_em_ctxt* ctxt) {
  pt_regs& regs = *ctxt->regs;
  // Everything that is read from the processor is read before the first
  // field of the request is written.
  const bool send_xss = cpu_feature_present(CPU_FEATURE_LEAF7_ECX_BIT7) &&
                        regs.ax == kLeafXsave &&
                        regs.cx == kSubleafXsaveSupervisor;
  const u64 xss = send_xss ? hw::rdmsr(MSR_IA32_XSS) : 0;
  const u64 xcr0 = current_xcr0();

  ghcb_set(*g, GHCB_RAX, regs.ax);
  ghcb_set(*g, GHCB_RCX, regs.cx);
  ghcb_set(*g, GHCB_XCR0, xcr0);
  if (send_xss) ghcb_set(*g, GHCB_XSS, xss);
  const es_result r = sev_es_ghcb_hv_call(g, ctxt, NAE_CPUID, 0, 0);
  if (r != ES_OK) return r;
  if (!answer_complete(*g)) return ES_VMM_ERROR;
  // CPUID writes 32-bit registers: the upper halves become zero.
  regs.ax = u32(ghcb_get(*g, GHCB_RAX));
  regs.bx = u32(ghcb_get(*g, GHCB_RBX));
  regs.cx = u32(ghcb_get(*g, GHCB_RCX));
  regs.dx = u32(ghcb_get(*g, GHCB_RDX));
  return ES_OK;
}

}  // namespace

void snp_cpuid_hv_ghcb(void* context, cpuid_leaf* leaf) {
  auto* ctx = static_cast<cpuid_ctx*>(context);
  ghcb& g = *ctx->ghcb;
  const u64 xcr0 = current_xcr0();
  ghcb_set(g, GHCB_RAX, leaf->fn);
  ghcb_set(g, GHCB_RCX, leaf->subfn);
  ghcb_set(g, GHCB_XCR0, xcr0);
  if (sev_es_ghcb_hv_call(&g, ctx->ctxt, NAE_CPUID, 0, 0) != ES_OK ||
      !answer_complete(g))
    sev_es_terminate(TERM_SET_GUEST, TERM_CPUID_QUERY_FAILED);
  leaf->eax = u32(ghcb_get(g, GHCB_RAX));
  leaf->ebx = u32(ghcb_get(g, GHCB_RBX));
  leaf->ecx = u32(ghcb_get(g, GHCB_RCX));
  leaf->edx = u32(ghcb_get(g, GHCB_RDX));
}

es_result vc_emulate_cpuid(ghcb* g, es_em_ctxt* ctxt) {
  pt_regs& regs = *ctxt->regs;
  cpuid_leaf leaf{};
  leaf.fn = u32(regs.ax);
  leaf.subfn = u32(regs.cx);
  cpuid_ctx ctx{g, ctxt};

  const int rc = snp_cpuid(snp_cpuid_hv_ghcb, &ctx, &leaf);
  if (rc == SNP_CPUID_NO_TABLE) return cpuid_from_hypervisor(g, ctxt);
  if (rc != 0) return ES_VMM_ERROR;
  regs.ax = leaf.eax;
  regs.bx = leaf.ebx;
  regs.cx = leaf.ecx;
  regs.dx = leaf.edx;
  return ES_OK;
}
