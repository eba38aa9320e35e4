// The #VC handler of the first 64-bit interrupt table: it answers CPUID, from
// the SNP CPUID table once SEV guest set-up has copied one, over the GHCB
// MSR protocol before. Anything else ends the guest.
#include "confidential_guest.h"
#include "snp_cpuid.h"

namespace {

constexpr u8 kCpuidOpcode[2] = {0x0F, 0xA2};

bool at_cpuid(const pt_regs& regs) {
  const volatile u8* insn =
      reinterpret_cast<const volatile u8*>(static_cast<uintptr_t>(regs.ip));
  return insn[0] == kCpuidOpcode[0] && insn[1] == kCpuidOpcode[1];
}

// An answer that hides SEV from the guest cannot be believed.
bool plausible(const cpuid_leaf& leaf) {
  if (leaf.fn == 0x80000000) return leaf.eax >= 0x8000001F;
  if (leaf.fn == 0x8000001F) return (leaf.eax & 2) != 0;
  return true;
}

[[noreturn]] void fail() {
  sev_es_terminate(TERM_SET_BASE, TERM_GENERAL_FAILURE);
}

}  // namespace

void snp_cpuid_msr_fallback(void*, cpuid_leaf* live) {
  if (msr_protocol_cpuid(live) != 0)
    sev_es_terminate(TERM_SET_GUEST, TERM_CPUID_QUERY_FAILED);
}

void first_vc_cpuid_handler(pt_regs* regs, u64 exit_code) {
  if (exit_code != NAE_CPUID || !at_cpuid(*regs)) fail();

  cpuid_leaf leaf{};
  leaf.fn = u32(regs->ax);
  leaf.subfn = u32(regs->cx);
  int rc = snp_cpuid(snp_cpuid_msr_fallback, nullptr, &leaf);
  if (rc == SNP_CPUID_NO_TABLE) rc = msr_protocol_cpuid(&leaf);
  if (rc != 0) fail();

  regs->ax = leaf.eax;
  regs->bx = leaf.ebx;
  regs->cx = leaf.ecx;
  regs->dx = leaf.edx;
  if (!plausible(leaf)) fail();
  regs->ip += sizeof kCpuidOpcode;
}
