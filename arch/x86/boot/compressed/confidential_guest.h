// The confidential-guest (SEV, SEV-ES, SEV-SNP) operations that the rest of
// the stub calls. Those not built yet are answered by feature_standins.cpp as
// a machine without memory encryption would.
#pragma once

#include "hw/types.h"
#include "pt_regs.h"

// ---- used by the page tables, the interrupt tables and the depth switch --

// The full SEV status MSR value (bit 0 SEV, bit 1 SEV-ES, bit 2 SEV-SNP).
EXTERN_C u64 sev_status_value;
// The page-table encryption bit, 0 when there is none.
EXTERN_C u64 encryption_mask;

inline constexpr u64 SEV_STATUS_ES_ACTIVE = 1ull << 1;
inline constexpr u64 SEV_STATUS_SNP_ACTIVE = 1ull << 2;

// Map the confidential-computing tables into the table rooted at root and
// check the encryption bit; returns root.
EXTERN_C u64 snp_map_cc_tables(u64 root);
// Returns unless the guest runs with SNP features the stub does not support.
EXTERN_C void snp_report_unsupported_and_halt();
// The boot GHCB page (4 KiB aligned, zero-initialised data).
EXTERN_C u8 stub_ghcb_page[4096];
// True when address lies in the boot GHCB page.
EXTERN_C bool addr_in_stub_ghcb_page(u64 address);
// Undo the boot GHCB set-up before the hand-off.
EXTERN_C void stub_ghcb_release();
// Page-state changes of one 4 KiB page; nothing unless SEV-SNP is active.
EXTERN_C void psc_page_to_shared(u64 address);
EXTERN_C void psc_page_to_private(u64 address);
// #VC handlers of the first and of the full interrupt table.
EXTERN_C void first_vc_cpuid_handler(pt_regs* regs, u64 exit_code);
EXTERN_C void stub_vc_handler(pt_regs* regs, u64 exit_code);

// ---- used by the boot-protocol entries ------------------------------------

struct boot_params;

// Decide whether the stub runs as an SEV guest and record what the rest of
// the stub needs to know; the 64-bit entry calls it before the paging-depth
// step.
EXTERN_C void sev_guest_setup(boot_params* bp);

// 32-bit code, called by the 32-bit entry before long mode (assembly; EBX,
// ESI, EDI and EBP survive the call): the 32-bit #VC table, the
// encryption-bit position (0 when there is none) and its self-test.
EXTERN_C void install_idt32();
EXTERN_C u32 query_cbit_position();
EXTERN_C void cbit_selftest32();

// ---- used by the extraction driver -----------------------------------------

// Physical address of the ACPI RSDP, or 0 when none was found.
EXTERN_C u64 acpi_rsdp_locate();
// True when an unaccepted-memory table exists (and is now the one in use).
EXTERN_C bool unaccepted_bitmap_table_find();
// Accept the memory [start, start + size) before its first use.
EXTERN_C void accept_memory(u64 start, u64 size);
