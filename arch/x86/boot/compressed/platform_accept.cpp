// Acceptance of a physical range of unaccepted memory. Until the SEV-SNP
// guest detection is built, this answers as a machine without memory
// encryption: it cannot accept memory.
#include "early_console.h"
#include "firmware_tables.h"

void platform_accept_range(u64, u64) {
  econ_fatal("Cannot accept memory: unknown platform\n");
}
