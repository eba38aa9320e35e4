// Stand-ins for the confidential-guest support that is not built yet: each
// answers as a machine without memory encryption would. Each operation
// moves out of this file when its real implementation arrives.
#include "confidential_guest.h"
#include "firmware_tables.h"
#include "hw/phys.h"

// ---- used by the page tables, the interrupt tables and the depth switch --

// Read before the stub moves itself: initialised data.
__attribute__((section(".data"))) u64 sev_status_value = 0;
__attribute__((section(".data"))) u64 encryption_mask = 0;

alignas(4096) u8 stub_ghcb_page[4096];

u64 snp_map_cc_tables(u64 root) { return root; }
void snp_report_unsupported_and_halt() {}
bool addr_in_stub_ghcb_page(u64 address) {
  return (address & ~u64(0xfff)) == hw::phys_addr(stub_ghcb_page);
}
void stub_ghcb_release() {}
void stub_vc_handler(pt_regs*, u64) {}

// ---- used by the extraction driver -----------------------------------------
// No RSDP is found, there is no unaccepted-memory table (unless the UEFI
// stub made one).

efi_unaccepted_memory* unaccepted_bitmap_table = nullptr;
u64 acpi_rsdp_locate() { return 0; }
bool unaccepted_bitmap_table_find() { return false; }

// ---- used by the boot-protocol entries -------------------------------------
// Not an SEV guest: nothing to record. (The 32-bit stand-ins are
// feature_standins32.S.)

void sev_guest_setup(boot_params*) {}
