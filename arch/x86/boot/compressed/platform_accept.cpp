// Acceptance of a physical range of unaccepted memory on the one platform
// that has it here: an SEV-SNP guest validates each page.
#include "early_console.h"
#include "firmware_tables.h"
#include "sev_guest.h"
#include "sev_guest_setup.h"

void platform_accept_range(u64 start, u64 end) {
  if (!snp_guest_detect())
    econ_fatal("Cannot accept memory: unknown platform\n");
  snp_accept_memory(start, end);
}
