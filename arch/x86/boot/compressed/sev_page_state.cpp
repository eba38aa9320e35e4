// Page-state changes of one page for the boot page tables: a page is
// rescinded before it is given to the hypervisor, and validated only after
// it has become private again. Nothing happens outside SEV-SNP.
//
// Only these two live in this file: a host test that watches the calls
// defines both itself, and the archive member is then not linked.
#include "confidential_guest.h"
#include "hw/phys.h"
#include "sev_guest.h"

namespace {

svsm_ca* calling_area() { return hw::phys<svsm_ca>(svsm_area_phys); }

}  // namespace

void psc_page_to_private(u64 address) {
  if (!(sev_status_value & SEV_STATUS_SNP_ACTIVE)) return;
  snp_page_state_change(address, SNP_PAGE_STATE_PRIVATE);
  pvalidate_one_page(address, address, true, calling_area(), svsm_area_phys);
}

void psc_page_to_shared(u64 address) {
  if (!(sev_status_value & SEV_STATUS_SNP_ACTIVE)) return;
  pvalidate_one_page(address, address, false, calling_area(), svsm_area_phys);
  snp_page_state_change(address, SNP_PAGE_STATE_SHARED);
}
