// The confidential-guest (SEV, SEV-ES, SEV-SNP) operations and firmware-table
// lookups that the rest of the stub calls.
#pragma once

#include "firmware_tables.h"
#include "hw/types.h"
#include "pt_regs.h"
#include "sev_guest_setup.h"

// ---- used by the page tables, the interrupt tables and the depth switch --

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

// ---- used by the 32-bit entry
// ------------------------------------------------

// 32-bit code, called by the 32-bit entry before long mode (assembly; EBX,
// ESI, EDI and EBP survive the call): the 32-bit #VC table and the
// encryption-bit position (0 when there is none).
EXTERN_C void install_idt32();
EXTERN_C u32 query_cbit_position();

// ---- used by the extraction driver -----------------------------------------

// Accept the memory [start, start + size) before its first use.
EXTERN_C void accept_memory(u64 start, u64 size);
