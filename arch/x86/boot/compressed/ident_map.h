// The identity mapper: fills x86-64 page tables so that a physical range is
// reachable at the same virtual address (or at a fixed distance from it),
// with 2 MiB leaves and, where allowed, 1 GiB leaves. It never changes an
// entry that already maps something and takes new table pages from the
// caller's allocator. Tables are addressed physically (hw::phys).
#pragma once

#include "hw/types.h"

// Entry bits.
inline constexpr u64 PTE_PRESENT = 1ull << 0;
inline constexpr u64 PTE_WRITE = 1ull << 1;
inline constexpr u64 PTE_USER = 1ull << 2;
inline constexpr u64 PTE_ACCESSED = 1ull << 5;
inline constexpr u64 PTE_DIRTY = 1ull << 6;
inline constexpr u64 PTE_LARGE = 1ull << 7;
inline constexpr u64 PTE_GLOBAL = 1ull << 8;
// Software bit on every root and P4D entry the mapper creates.
inline constexpr u64 PTE_MAPPER_CREATED = 1ull << 58;
// Bits that make a PMD entry count as mapped.
inline constexpr u64 PMD_MAPPED_BITS = PTE_PRESENT | PTE_LARGE | PTE_GLOBAL;
// Default table-entry flags: present, writable, accessed, dirty.
inline constexpr u64 IDENT_TABLE_FLAGS = 0x63;

inline constexpr u64 PAGE_SIZE_4K = 0x1000;
inline constexpr u64 PMD_SIZE = 1ull << 21;
inline constexpr u64 PUD_SIZE = 1ull << 30;
inline constexpr u64 P4D_SIZE = 1ull << 39;
inline constexpr int PTRS_PER_TABLE = 512;

inline constexpr int ENOMEM_RESULT = -12;

struct x86_mapping_info {
  // A zeroed 4 KiB table page, or 0 when none is left.
  u64 (*alloc_pgt_page)(void* context);
  // Used only by kernel_ident_mapping_free.
  void (*free_pgt_page)(u64 page, void* context);
  void* context;
  u64 page_flag;  // flags of every leaf written (with the large-page bit)
  u64 offset;     // virtual minus physical
  bool direct_gbpages;
  u64 kernpg_flag;  // flags of every table entry written
};

// Address bits of a table entry; the boot page tables remove the
// encryption bit from it.
EXTERN_C u64 phys_addr_mask;

// The address of the table an entry points to.
u64 pgt_entry_table(u64 entry);

// Map virtual [pstart + offset, pend + offset). 0, or -12 when the
// allocator ran dry (what was written so far stays).
EXTERN_C int kernel_ident_mapping_init(x86_mapping_info* info, u64 root,
                                       u64 pstart, u64 pend);
// Per-level fillers; addr and end lie within the span of one entry of the
// level above. With 4-level paging p4d_table is the address of the root
// entry itself (the folded P4D level has one entry).
EXTERN_C int ident_p4d_init(x86_mapping_info* info, u64 p4d_table, u64 addr,
                            u64 end);
EXTERN_C int ident_pud_init(x86_mapping_info* info, u64 pud_table, u64 addr,
                            u64 end);
EXTERN_C void ident_pmd_init(x86_mapping_info* info, u64 pmd_table, u64 addr,
                             u64 end);
// Give back every table page reachable from root, then root.
EXTERN_C void kernel_ident_mapping_free(x86_mapping_info* info, u64 root);
