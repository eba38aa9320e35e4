// SEV detection through CPUID and the SEV status MSR, for the UEFI stub's
// first check and for memory acceptance.
#include "sev_detect.h"

#include "sev_guest.h"
#include "sev_guest_setup.h"

u8 snp_detected_once = 0;

bool sev_cpuid_test(hw::CpuidRegs* sev_leaf) {
  if (hw::cpuid(CPUID_EXT_MAX_LEAF, 0).eax < CPUID_SEV_LEAF) return false;
  const hw::CpuidRegs leaf = hw::cpuid(CPUID_SEV_LEAF, 0);
  if (!(leaf.eax & CPUID_SEV_SUPPORTED)) return false;
  snp_touch_after_validate = (leaf.ebx & CPUID_COHERENCY_ENFORCED) ? 0 : 1;
  *sev_leaf = leaf;
  return true;
}

u64 sev_status_read() {
  hw::CpuidRegs leaf;
  if (!sev_cpuid_test(&leaf)) return 0;
  return hw::rdmsr(SEV_STATUS_MSR);
}

u64 snp_unsupported_status_bits(u64 status) {
  if (!(status & SEV_STATUS_SNP_ACTIVE)) return 0;
  return status & SNP_UNSUPPORTED_STATUS_MASK;
}

bool snp_guest_detect() {
  if (snp_detected_once) return true;
  hw::CpuidRegs leaf;
  if (!sev_cpuid_test(&leaf)) return false;
  if (!(hw::rdmsr(SEV_STATUS_MSR) & SEV_STATUS_SNP_ACTIVE)) return false;
  snp_detected_once = 1;
  // On the UEFI road memory is accepted before set-up has looked for an
  // SVSM: the calling area comes from its MSR, the VMPL stays unknown.
  if (svsm_guest_vmpl_level == 0 && (leaf.eax & CPUID_SVSM_PRESENT)) {
    svsm_area_phys = hw::rdmsr(SVSM_CAA_MSR);
    svsm_guest_vmpl_level = 0xFF;
  }
  return true;
}
