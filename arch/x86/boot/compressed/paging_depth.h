// Paging depth: the choice between 4-level and 5-level paging, the globals
// every table walker of the stub reads, and the switch between the two
// through a small position-independent template run from low memory.
#pragma once

#include "depth_switch_layout.h"
#include "hw/types.h"

struct boot_params;

// Depth globals: 0, 39, 1 for 4-level paging; 1, 48, 512 for 5-level.
// They are set before the stub moves itself, so they live in initialised
// data.
EXTERN_C u32 five_level_paging;
EXTERN_C u32 top_level_shift;
EXTERN_C u32 p4d_entries;

// Address of the 8 KiB switch area, 0 when no switch took place.
EXTERN_C u64 trampoline_32bit;

inline constexpr u64 DEPTH_SWITCH_AREA_SIZE = 0x2000;
// Page 0 of the area holds the new root, page 1 the template copy.
inline constexpr u64 DEPTH_SWITCH_CODE_PAGE = 0x1000;
// Bytes copied from the template: the code, its jump slot and the zero
// bytes after it.
inline constexpr u64 DEPTH_SWITCH_COPY_SIZE = DEPTH_SWITCH_COPY_BYTES;
// Bytes of code in the template (without the slot).
inline constexpr u64 DEPTH_SWITCH_CODE_SIZE = DEPTH_SWITCH_CODE_BYTES;
// Offset of the far jump's 32-bit target field inside the template.
inline constexpr u16 DEPTH_SWITCH_JUMP_FIELD = DEPTH_SWITCH_JUMP_FIELD_OFFSET;
// Offset of the 64-bit code the far jump lands on.
inline constexpr u32 DEPTH_SWITCH_RETURN_OFFSET =
    DEPTH_SWITCH_RETURN_OFFSET_BYTES;
static_assert(DEPTH_SWITCH_JUMP_FIELD + 4 <= DEPTH_SWITCH_CODE_SIZE);
static_assert(DEPTH_SWITCH_CODE_SIZE + 2 <= DEPTH_SWITCH_COPY_SIZE);

inline constexpr u64 LOW_MEMORY_TOP = 0x9f000;
inline constexpr u64 LOW_MEMORY_FLOOR = 0x20000;

// Root-table entry that links a 4-level hierarchy under a new 5-level root:
// present, writable, user, accessed, dirty.
inline constexpr u64 DEPTH_SWITCH_ROOT_LINK_FLAGS = 0x67;
inline constexpr unsigned long CR4_LA57 = 1ul << 12;

// The template (code at +0, far jump target field at +jump slot) and the
// offset of that field. Host builds supply a byte-array stand-in.
EXTERN_C const u8 depth_switch_stub[];
EXTERN_C const u16 depth_switch_jump_slot;

// Scrub boot_params when its sentinel is set, choose the depth and switch
// to it when the processor runs at the other one. root_page receives the
// new root table after a switch.
EXTERN_C void settle_paging_depth(boot_params* bp, u64 root_page);

// Where the 8 KiB switch area goes: below the BIOS data area's limits and
// inside the last usable e820 RAM region under them.
EXTERN_C u64 place_depth_switch(const boot_params* bp);

// True when 5-level paging is wanted: LA57 present and no "no5lvl".
EXTERN_C bool five_level_paging_wanted();

// Copy the template to code_address and aim its far jump at the copy.
// copy_size is DEPTH_SWITCH_COPY_SIZE (with the slot) or
// DEPTH_SWITCH_CODE_SIZE (code only).
EXTERN_C void depth_switch_install(u64 code_address, u64 copy_size);

// Calls a copy of the template at code_address with RDI = new_root (below
// 4 GiB, like the copy and the stack); returns at the other depth with CR3 =
// new_root.
EXTERN_C void depth_switch_run(u64 code_address, u64 new_root);

#if !defined(HW_BARE_METAL)
// Host builds cannot run the template. The runner receives the copy's
// address and the new root (RDI) and stands in for the processor.
using depth_switch_runner = void (*)(u64 code_address, u64 new_root);
void set_depth_switch_runner(depth_switch_runner runner);
#endif
