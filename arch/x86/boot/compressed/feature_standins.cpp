// Stand-ins for the boot GHCB page and the full #VC handler, which are not
// built yet, and for the decompressor's memory acceptance of the UEFI
// stub's bitmap. Each moves out of this file when its real implementation
// arrives.
#include "confidential_guest.h"
#include "ghcb.h"
#include "hw/phys.h"
#include "sev_guest.h"
#include "sev_guest_setup.h"

// ---- the boot GHCB page -----------------------------------------------------

alignas(4096) u8 stub_ghcb_page[4096];
u64 stub_ghcb_ptr = 0;

// The page is cleared, recorded and, under SEV-SNP, registered; its mapping
// is left as it is (the shared mapping comes with the real set-up).
bool prepare_stub_ghcb() {
  for (u8& b : stub_ghcb_page) b = 0;
  stub_ghcb_ptr = hw::phys_addr(stub_ghcb_page);
  if (sev_status_value & SEV_STATUS_SNP_ACTIVE)
    snp_register_ghcb_early(stub_ghcb_ptr);
  return true;
}
bool addr_in_stub_ghcb_page(u64 address) {
  return (address & ~u64(0xfff)) == hw::phys_addr(stub_ghcb_page);
}
void stub_ghcb_release() {}
void stub_vc_handler(pt_regs*, u64) {}

// ---- used by the extraction driver -----------------------------------------
// Nothing to accept until the UEFI stub's bitmap walk arrives.

void accept_memory(u64, u64) {}
