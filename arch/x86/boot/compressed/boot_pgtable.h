// The stub's identity-mapped page tables after the self-move: the table
// page pool, the set-up of the map, on-demand mapping from the page-fault
// handler and changes to single 4 KiB pages.
#pragma once

#include "hw/types.h"
#include "ident_map.h"
#include "pt_regs.h"

struct boot_params;

inline constexpr u64 BOOT_PGT_SIZE = 0x20000;  // 32 pages
// Pages of the 4 GiB map the 32-bit entry builds at the start of the area.
inline constexpr u64 BOOT_PGT_ENTRY32_SIZE = 0x6000;
inline constexpr u64 PGT_BUF_LOW_MARK = 0x1c000;
inline constexpr u64 BOOT_LEAF_FLAGS = 0x1e3;
inline constexpr u64 BOOT_TABLE_FLAGS = 0x63;
inline constexpr u64 INITIAL_PHYS_ADDR_MASK = 0x000fffffffffffffull;
inline constexpr u64 BOOT_CMDLINE_MAP_SIZE = 2048;

// Page-fault error-code bits.
inline constexpr u64 PF_PROT = 0x01;
inline constexpr u64 PF_WRITE = 0x02;
inline constexpr u64 PF_USER = 0x04;
inline constexpr u64 PF_RSVD = 0x08;
inline constexpr u64 PF_INSTR = 0x10;

// A bump pool of 4 KiB table pages.
struct pgt_page_pool {
  u64 pgt_buf;
  u64 pgt_buf_size;
  u64 pgt_buf_offset;
};

EXTERN_C pgt_page_pool boot_pgt_pool;
EXTERN_C x86_mapping_info boot_map_info;
// Physical address of the root of the stub's identity map.
EXTERN_C u64 ident_root_table;

// Where the image lies: its first byte (_head), the page-table area and the
// root page right after it (the last page of the image's memory). On bare
// metal these are the linker's symbols; host tests place them in an arena.
struct boot_image_layout {
  u64 head;
  u64 pgt_area;   // BOOT_PGT_SIZE bytes, 4 KiB aligned
  u64 root_page;  // pgt_area + BOOT_PGT_SIZE
};
boot_image_layout boot_image();
#if !defined(HW_BARE_METAL)
void set_boot_image_layout(const boot_image_layout& layout);
#endif

EXTERN_C void setup_identity_tables(boot_params* bp);
EXTERN_C u64 alloc_pgt_page(void* pages);
EXTERN_C void map_identity_range(u64 start, u64 end);
EXTERN_C int change_page_bits(u64 address, u64 set, u64 clear);
EXTERN_C int page_clear_cbit(u64 address);
EXTERN_C int page_set_cbit(u64 address);
EXTERN_C int page_clear_present(u64 address);
EXTERN_C void on_boot_page_fault(pt_regs* regs, u64 error_code);
EXTERN_C [[noreturn]] void report_boot_fault(const char* message,
                                             u64 error_code, u64 address,
                                             u64 ip);

#if defined(HW_BARE_METAL)
// Linker-placed symbols: the image's first byte, and the page-table area
// with the root page after it (section .pgtable, after the zero-initialised
// data and the stack; never cleared by the moved stub).
EXTERN_C char _head[];
EXTERN_C u8 boot_pgt_area[BOOT_PGT_SIZE];
EXTERN_C u8 boot_root_page[PAGE_SIZE_4K];
#endif
