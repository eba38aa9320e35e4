// The confidential-computing tables of an SEV-SNP guest mapped into a new
// root table before it is loaded, then the 64-bit encryption-bit self-test
// on that table.
#include "boot_pgtable.h"
#include "hw/phys.h"
#include "sev_guest_setup.h"

u64 snp_map_cc_tables(u64 root) {
  // Without a blob there is nothing to map; the self-test still runs.
  if ((sev_status_value & SEV_STATUS_SNP_ACTIVE) && cc_blob_phys != 0) {
    map_identity_range(cc_blob_phys, cc_blob_phys + sizeof(cc_blob_sev_info));
    const auto& blob = *hw::phys<const cc_blob_sev_info>(cc_blob_phys);
    map_identity_range(blob.cpuid_phys, blob.cpuid_phys + blob.cpuid_len);
  }
  return cbit_selftest64(root);
}
