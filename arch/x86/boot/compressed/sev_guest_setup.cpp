// SEV guest set-up: the CC blob that firmware or the boot loader hands in,
// the stub's copy of the SNP CPUID table, the SVSM, the GHCB protocol and
// the hypervisor's SNP support, then the SEV status and the encryption bit.
#include "sev_guest_setup.h"

#include "boot/bootparam.h"
#include "boot/setup_data.h"
#include "boot/setup_data_walk.h"
#include "confidential_guest.h"
#include "early_console.h"
#include "firmware_tables.h"
#include "ghcb.h"
#include "hw/cpu.h"
#include "hw/phys.h"
#include "sev_detect.h"
#include "sev_guest.h"
#include "snp_cpuid.h"

// Written before the stub moves itself: initialised data.
__attribute__((section(".data"))) u64 sev_status_value = 0;
__attribute__((section(".data"))) u64 encryption_mask = 0;
__attribute__((section(".data"))) u64 cc_blob_phys = 0;

namespace {

constexpr u32 kLeafStdMax = 0;
constexpr u32 kLeafHypMax = 0x40000000;
constexpr u32 kLeafExtMax = 0x80000000;
// RMPADJUST attributes of the VMPL probe: target VMPL 1, no permissions.
constexpr u64 kProbeVmpl1 = 1;
// The hypervisor features reply: its code with the SNP feature (bit 12),
// and the multi-VMPL feature (bit 17).
constexpr u64 kHvFeaturesCheckMask = 0x1FFF;
constexpr u64 kHvFeaturesSnpReply = MSRP_HV_FEATURES_REPLY | HV_FEATURE_SNP
                                                                 << 12;
constexpr u64 kHvFeaturesMultiVmpl = HV_FEATURE_MULTI_VMPL << 12;
// The 32-bit entry puts the encryption bit into the upper word of its page
// entries: a lower position cannot be what the tables carry.
constexpr u32 kLowestCbit = 32;

// The CC blob from the EFI configuration tables, else from the first
// setup_data record of its kind; 0 when there is none.
u64 find_cc_blob(boot_params* bp) {
  u64 tables = 0;
  u32 count = 0;
  if (efi_config_tables_locate(bp, &tables, &count) == 0)
    if (u64 blob =
            efi_config_table_by_guid(bp, tables, count, SEV_CC_BLOB_TABLE_GUID))
      return blob;
  u64 blob = 0;
  walk_setup_data(bp->hdr.setup_data, [&](u64 at, const setup_data* header) {
    if (header->type != SETUP_KIND_SEV_BLOB) return true;
    blob = hw::phys<const cc_setup_data>(at)->cc_blob_address;
    return false;
  });
  return blob;
}

void copy_cpuid_table(const cc_blob_sev_info& blob) {
  if (blob.cpuid_phys == 0 || blob.cpuid_len < CC_BLOB_CPUID_LEN_MIN)
    sev_es_terminate(TERM_SET_GUEST, TERM_BAD_CPUID_TABLE);
  const auto* table = hw::phys<const snp_cpuid_table>(blob.cpuid_phys);
  if (table->count == 0 || table->count > SNP_CPUID_COUNT_MAX)
    sev_es_terminate(TERM_SET_GUEST, TERM_BAD_CPUID_TABLE);
  snp_cpuid_copy = *table;
  for (u32 i = 0; i < snp_cpuid_copy.count; ++i) {
    const snp_cpuid_fn& e = snp_cpuid_copy.fn[i];
    if (e.eax_in == kLeafStdMax) snp_cpuid_std_max = e.eax;
    if (e.eax_in == kLeafHypMax) snp_cpuid_hyp_max = e.eax;
    if (e.eax_in == kLeafExtMax) snp_cpuid_ext_max = e.eax;
  }
}

// RMPADJUST succeeds only at VMPL 0; elsewhere an SVSM serves the guest,
// described by the secrets page. The instruction exists only in an SEV-SNP
// guest: a blob in any other guest is refused later, with its message,
// instead of faulting here.
void find_svsm(const cc_blob_sev_info& blob) {
  if (!(hw::rdmsr(SEV_STATUS_MSR) & SEV_STATUS_SNP_ACTIVE)) return;
  if (hw::rmpadjust(reinterpret_cast<uintptr_t>(stub_ghcb_page), false,
                    kProbeVmpl1) == 0)
    return;
  if (blob.secrets_phys == 0 || blob.secrets_len != SNP_SECRETS_PAGE_SIZE)
    sev_es_terminate(TERM_SET_GUEST, TERM_BAD_SECRETS_PAGE);
  const auto* secrets = hw::phys<const snp_secrets_page>(blob.secrets_phys);
  if (secrets->svsm_size == 0)
    sev_es_terminate(TERM_SET_GUEST, TERM_SVSM_AREA_MISSING);
  if (secrets->svsm_guest_vmpl == 0)
    sev_es_terminate(TERM_SET_GUEST, TERM_SVSM_VMPL_ZERO);
  svsm_guest_vmpl_level = secrets->svsm_guest_vmpl;
  if (secrets->svsm_caa & 0xFFF)
    sev_es_terminate(TERM_SET_GUEST, TERM_SVSM_CAA_UNALIGNED);
  svsm_area_phys = secrets->svsm_caa;
  // Later CPUID answers from the table tell of the SVSM.
  for (u32 i = 0; i < snp_cpuid_copy.count; ++i)
    if (snp_cpuid_copy.fn[i].eax_in == CPUID_SEV_LEAF)
      snp_cpuid_copy.fn[i].eax |= CPUID_SVSM_PRESENT;
}

void check_snp_support() {
  if (negotiated_ghcb_version < 2)
    sev_es_terminate(TERM_SET_BASE, TERM_NO_SNP_SUPPORT);
  const u64 reply = sev_msr_exchange(MSRP_HV_FEATURES_REQUEST);
  if ((reply & kHvFeaturesCheckMask) != kHvFeaturesSnpReply)
    sev_es_terminate(TERM_SET_BASE, TERM_NO_SNP_SUPPORT);
  if (svsm_guest_vmpl_level != 0 && !(reply & kHvFeaturesMultiVmpl))
    sev_es_terminate(TERM_SET_GUEST, TERM_VMPL_FEATURE_MISSING);
}

}  // namespace

void sev_guest_setup(boot_params* bp) {
  if (bp) bp->cc_blob_address = 0;
  hw::CpuidRegs leaf;
  if (!sev_cpuid_test(&leaf)) return;

  const u64 blob_address = bp ? find_cc_blob(bp) : 0;
  if (blob_address != 0) {
    const auto& blob = *hw::phys<const cc_blob_sev_info>(blob_address);
    if (blob.magic != CC_BLOB_MAGIC)
      sev_es_terminate(TERM_SET_BASE, TERM_NO_SNP_SUPPORT);
    copy_cpuid_table(blob);
    find_svsm(blob);
    cc_blob_phys = blob_address;
    // The kernel core's field holds 32 bits: a blob above 4 GiB is not
    // handed on cut short.
    if (blob_address >> 32 == 0) bp->cc_blob_address = u32(blob_address);
    // Answered from the table just copied.
    if (!sev_cpuid_test(&leaf))
      econ_fatal("SEV-SNP support indicated by CC blob, but not CPUID.");
  } else if (!sev_cpuid_test(&leaf)) {
    return;
  }

  sev_status_value = hw::rdmsr(SEV_STATUS_MSR);
  if (!(sev_status_value & SEV_STATUS_SEV_ACTIVE)) return;
  if ((sev_status_value & SEV_STATUS_ES_ACTIVE) && !sev_es_negotiate_protocol())
    sev_es_terminate(TERM_SET_BASE, TERM_PROTOCOL_MISMATCH);
  if (sev_status_value & SEV_STATUS_SNP_ACTIVE)
    check_snp_support();
  else if (blob_address != 0)
    econ_fatal(
        "SEV-SNP supported indicated by CC blob, but not SEV status MSR.");

  const u32 cbit = leaf.ebx & CPUID_CBIT_MASK;
  if (cbit < kLowestCbit) sev_es_terminate(TERM_SET_BASE, TERM_GENERAL_FAILURE);
  encryption_mask = 1ull << cbit;
}
