// The GHCB MSR protocol: one request and one reply through GHCB_MSR across a
// VMGEXIT. Every reply is checked by its code before its data is used.
#include "hw/cpu.h"
#include "sev_guest.h"

namespace {

constexpr u64 msr_code(u64 word) { return word & MSRP_CODE_MASK; }

}  // namespace

u64 sev_msr_exchange(u64 request) {
  hw::wrmsr(GHCB_MSR, request);
  hw::vmgexit();
  return hw::rdmsr(GHCB_MSR);
}

int msr_protocol_cpuid(cpuid_leaf* leaf) {
  // The request word has room for the leaf and a register index but not for a subleaf, so a
  // nonzero subleaf that matters is refused before anything is sent.
  if (cpuid_subleaf_indexed(leaf->fn) && leaf->subfn != 0) return SEV_EINVAL;
  u32* const result[4] = {&leaf->eax, &leaf->ebx, &leaf->ecx, &leaf->edx};
  for (u64 index = 0; index < 4; ++index) {
    // One exchange returns one register. ECX (index 2) of leaf 1 is asked for with 0x180000004.
    const u64 reply = sev_msr_exchange(MSRP_CPUID_REQUEST | index << 30 |
                                       u64(leaf->fn) << 32);
    if (msr_code(reply) != MSRP_CPUID_REPLY) return SEV_EIO;
    *result[index] = u32(reply >> 32);
  }
  return 0;
}

bool sev_es_negotiate_protocol() {
  const u64 reply = sev_msr_exchange(MSRP_SEV_INFO_REQUEST);
  if (msr_code(reply) != MSRP_SEV_INFO_REPLY) return false;
  const u16 highest = u16(reply >> 48);
  const u16 lowest = u16(reply >> 32);
  // The two version ranges must overlap. A hypervisor offering 1 to 3 passes, and the minimum
  // below settles on 2.
  if (highest < GHCB_PROTOCOL_MIN || lowest > GHCB_PROTOCOL_MAX) return false;
  negotiated_ghcb_version =
      highest < GHCB_PROTOCOL_MAX ? highest : GHCB_PROTOCOL_MAX;
  return true;
}

u64 get_hv_features() {
  // Relies on sev_es_negotiate_protocol having run, since the version is 0 until then.
  if (negotiated_ghcb_version < 2) return 0;
  const u64 reply = sev_msr_exchange(MSRP_HV_FEATURES_REQUEST);
  if (msr_code(reply) != MSRP_HV_FEATURES_REPLY) return 0;
  return reply >> 12;
}

void snp_register_ghcb_early(u64 paddr) {
  const u64 pfn = paddr >> 12;
  const u64 reply = sev_msr_exchange(MSRP_GHCB_REGISTER_REQUEST | pfn << 12);
  // Success means the hypervisor echoes the same frame number.
  if (msr_code(reply) != MSRP_GHCB_REGISTER_REPLY || reply >> 12 != pfn)
    sev_es_terminate(TERM_SET_GUEST, TERM_GHCB_NOT_REGISTERED);
}

void snp_page_state_change(u64 address, psc_op op) {
  // The exchange overwrites the MSR, so its earlier value is saved here and put back after
  // success.
  const u64 saved = hw::rdmsr(GHCB_MSR);
  // The mask keeps address bits 12-51, clear of the operation at bit 52: sharing 0x5000 sends
  // 0x20000000005014.
  const u64 reply =
      sev_msr_exchange(MSRP_PAGE_STATE_REQUEST |
                       (address & 0x000FFFFFFFFFF000ull) | u64(op) << 52);
  if ((reply & MSRP_CODE_AND_ERROR_MASK) != MSRP_PAGE_STATE_REPLY)
    sev_es_terminate(TERM_SET_GUEST, TERM_PAGE_STATE_FAILED);
  hw::wrmsr(GHCB_MSR, saved);
}
