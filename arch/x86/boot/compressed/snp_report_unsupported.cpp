// The end of an SEV-SNP guest that runs with status bits the stub does not
// support: a termination request through the boot GHCB page that names the
// bits.
#include "ghcb.h"
#include "hw/cpu.h"
#include "hw/phys.h"
#include "sev_guest.h"
#include "sev_guest_setup.h"

namespace {

// Reason set 0 in bits 0-3, reason code 2 (no SNP support) in bits 4-11.
constexpr u64 kTerminateNoSnpSupport =
    u64(TERM_NO_SNP_SUPPORT) << 4 | TERM_SET_BASE;

}  // namespace

void snp_report_unsupported_and_halt() {
  if (!(sev_status_value & SEV_STATUS_SNP_ACTIVE)) return;
  const u64 bits = sev_status_value & SNP_UNSUPPORTED_STATUS_MASK;
  if (bits == 0) return;

  if (negotiated_ghcb_version < 2)
    sev_es_terminate(TERM_SET_BASE, TERM_NO_SNP_SUPPORT);
  if (stub_ghcb_ptr == 0 && !prepare_stub_ghcb())
    sev_es_terminate(TERM_SET_BASE, TERM_NO_SNP_SUPPORT);

  ghcb& page = *hw::phys<ghcb>(stub_ghcb_ptr);
  ghcb_invalidate(page);
  ghcb_set(page, GHCB_SW_EXIT_CODE, NAE_TERMINATE);
  ghcb_set(page, GHCB_SW_EXIT_INFO_1, kTerminateNoSnpSupport);
  ghcb_set(page, GHCB_SW_EXIT_INFO_2, bits);

  hw::wrmsr(GHCB_MSR, stub_ghcb_ptr);
  hw::vmgexit();
  for (;;) hw::hlt();
}
