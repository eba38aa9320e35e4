// The paging depth on the UEFI road: the kernel core is entered straight
// from the stub, still on the firmware's page tables, so the stub switches
// to 5-level paging (or, with "no5lvl", to 4-level) itself, with a copy of
// the depth-switch template (paging_depth.h) in two pages below 4 GiB that
// it prepares while boot services are still there.
#pragma once

#include "efi/efi_types.h"
#include "hw/types.h"

// The two pages: the template copy (the rest of the page 0x90), then room
// for a new root table. 0 when no switch is possible (32-bit firmware, or a
// processor without LA57).
EXTERN_C u64 depth_switch_page;

// The descriptor table the template runs under: null, flat 32-bit code
// (selector 8), 64-bit code (selector 0x10).
inline constexpr u16 SWITCH_GDT_LIMIT = 0x17;
EXTERN_C const u64 switch_gdt[3];

// On 64-bit firmware and a processor with LA57: allocates the two pages
// below 4 GiB, installs the template copy there and makes it executable.
// Fails only when the allocation fails.
EXTERN_C efi_status_t efi_setup_5level_paging();

// After boot services are gone: switches to the depth the kernel core
// expects when the processor runs at the other one and the pages were
// prepared. Interrupts are disabled first (paging goes off inside).
EXTERN_C void apply_paging_depth();
