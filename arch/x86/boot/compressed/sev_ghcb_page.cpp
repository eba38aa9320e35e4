// The boot GHCB page: made shared (and, under SEV-SNP, registered) when the
// first #VC needs it, made private and unmapped again before the kernel
// core is entered.
#include "boot_pgtable.h"
#include "confidential_guest.h"
#include "cpu_capabilities.h"
#include "early_console.h"
#include "ghcb.h"
#include "hw/phys.h"
#include "inat.h"

alignas(4096) u8 stub_ghcb_page[4096];

// Initialised data, 0 in the image.
__attribute__((section(".data"))) u64 stub_ghcb_ptr = 0;
__attribute__((section(".data"))) u8 stub_ghcb_preparing = 0;

namespace {

u64 ghcb_page_address() { return hw::phys_addr(stub_ghcb_page); }

}  // namespace

bool addr_in_stub_ghcb_page(u64 address) {
  return (address & ~u64(0xfff)) == ghcb_page_address();
}

bool prepare_stub_ghcb() {
  const u64 page = ghcb_page_address();
  // A #VC raised from here on (a console message of the page-table code)
  // ends the guest instead of preparing the page again.
  stub_ghcb_preparing = 1;
  if (page_clear_cbit(page) != 0) {
    stub_ghcb_preparing = 0;
    return false;
  }
  __builtin_memset(hw::phys<u8>(page), 0, sizeof stub_ghcb_page);
  stub_ghcb_ptr = page;
  insn_attr_tables_fill();
  if (sev_status_value & SEV_STATUS_SNP_ACTIVE) snp_register_ghcb_early(page);
  stub_ghcb_preparing = 0;
  // The capability probe issues CPUID, which raises #VC: it runs now, while
  // no request is being built in the page, so that no later feature question
  // inside the handler has to.
  probe_cpu_capabilities_once();
  return true;
}

bool sev_es_check_cpu_features() {
  if (!cpu_feature_present(CPU_FEATURE_RDRAND))
    econ_fatal(
        "RDRAND instruction not supported - no trusted source of randomness "
        "available\n");
  return true;
}

void stub_ghcb_release() {
  if (stub_ghcb_ptr == 0) return;
  sev_es_check_cpu_features();
  stub_ghcb_ptr = 0;
  // GHCB_MSR keeps its value and the registration stays.
  const u64 page = ghcb_page_address();
  if (page_set_cbit(page) != 0) econ_fatal("Can't map GHCB page encrypted");
  if (page_clear_present(page) != 0) econ_fatal("Can't unmap GHCB page");
}
