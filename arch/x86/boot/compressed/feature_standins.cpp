// Stand-ins for the confidential-guest support that is not built yet: each
// answers as a machine without memory encryption would. Each operation
// moves out of this file when its real implementation arrives.
#include "confidential_guest.h"
#include "hw/phys.h"

// ---- used by the page tables, the interrupt tables and the depth switch --

// Read before the stub moves itself: initialised data.
__attribute__((section(".data"))) u64 sev_status_value = 0;
__attribute__((section(".data"))) u64 encryption_mask = 0;

u64 snp_map_cc_tables(u64 root) { return root; }
void snp_report_unsupported_and_halt() {}

// ---- used by the extraction driver -----------------------------------------
// No RSDP is found, there is no unaccepted-memory table, nothing to accept.

u64 acpi_rsdp_locate() { return 0; }
bool unaccepted_bitmap_table_find() { return false; }
void accept_memory(u64, u64) {}

// ---- used by the boot-protocol entries -------------------------------------
// Not an SEV guest: nothing to record. (The 32-bit stand-ins are
// feature_standins32.S.)

void sev_guest_setup(boot_params*) {}
