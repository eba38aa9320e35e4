// Acceptance of a physical range in an SEV-SNP guest: every 4 KiB page made
// private, then validated. The caller has established that the guest is an
// SNP guest and passes 4 KiB-aligned bounds.
#include "hw/phys.h"
#include "sev_guest.h"

void snp_accept_memory(u64 start, u64 end) {
  svsm_ca* const caa = hw::phys<svsm_ca>(svsm_area_phys);
  for (u64 pa = start; pa < end; pa += 4096) {
    snp_page_state_change(pa, SNP_PAGE_STATE_PRIVATE);
    pvalidate_one_page(pa, pa, true, caa, svsm_area_phys);
  }
}
