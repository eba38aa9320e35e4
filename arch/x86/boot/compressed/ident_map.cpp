// Identity mapper: 2 MiB leaves (1 GiB where allowed) under 4-level or
// 5-level roots, filling only entries that map nothing yet.
#include "ident_map.h"

#include "confidential_guest.h"
#include "hw/phys.h"
#include "paging_depth.h"

namespace {

constexpr u64 kIndexMask = PTRS_PER_TABLE - 1;

u64& entry_at(u64 table, u64 index) {
  return *hw::phys<u64>(table + index * sizeof(u64));
}

// End of the span of the entry covering addr (span = 1 << shift), capped at
// end; also capped when the span reaches the top of the address space.
u64 span_end(u64 addr, u64 end, unsigned shift) {
  const u64 span = 1ull << shift;
  const u64 next = (addr & ~(span - 1)) + span;
  return (next == 0 || next > end) ? end : next;
}

}  // namespace

u64 pgt_entry_table(u64 entry) { return entry & phys_addr_mask & ~0xfffull; }

void ident_pmd_init(x86_mapping_info* info, u64 pmd_table, u64 addr, u64 end) {
  for (addr &= ~(PMD_SIZE - 1); addr < end; addr += PMD_SIZE) {
    u64& entry = entry_at(pmd_table, (addr >> 21) & kIndexMask);
    if ((entry & PMD_MAPPED_BITS) == 0)
      entry = (addr - info->offset) | info->page_flag;
    if (addr + PMD_SIZE < addr) break;  // top of the address space
  }
}

int ident_pud_init(x86_mapping_info* info, u64 pud_table, u64 addr, u64 end) {
  for (u64 next; addr < end; addr = next) {
    next = span_end(addr, end, 30);
    u64& entry = entry_at(pud_table, (addr >> 30) & kIndexMask);
    if (entry & PTE_LARGE) continue;  // an existing 1 GiB leaf
    if (info->direct_gbpages && (addr & (PUD_SIZE - 1)) == 0 &&
        (next & (PUD_SIZE - 1)) == 0 && (entry & PTE_PRESENT) == 0) {
      entry = (addr - info->offset) | info->page_flag;
      continue;
    }
    if (entry & PTE_PRESENT) {
      ident_pmd_init(info, pgt_entry_table(entry), addr, next);
      continue;
    }
    const u64 page = info->alloc_pgt_page(info->context);
    if (page == 0) return ENOMEM_RESULT;
    ident_pmd_init(info, page, addr, next);
    entry = page | info->kernpg_flag;
  }
  return 0;
}

int ident_p4d_init(x86_mapping_info* info, u64 p4d_table, u64 addr, u64 end) {
  for (u64 next; addr < end; addr = next) {
    next = span_end(addr, end, 39);
    u64& entry = entry_at(p4d_table, (addr >> 39) & (p4d_entries - 1));
    if (entry & PTE_PRESENT) {
      if (ident_pud_init(info, pgt_entry_table(entry), addr, next) != 0)
        return ENOMEM_RESULT;
      continue;
    }
    const u64 page = info->alloc_pgt_page(info->context);
    if (page == 0) return ENOMEM_RESULT;
    if (ident_pud_init(info, page, addr, next) != 0) return ENOMEM_RESULT;
    entry = page | info->kernpg_flag | PTE_MAPPER_CREATED;
  }
  return 0;
}

int kernel_ident_mapping_init(x86_mapping_info* info, u64 root, u64 pstart,
                              u64 pend) {
  u64 addr = pstart + info->offset;
  const u64 end = pend + info->offset;
  if (info->kernpg_flag == 0)
    info->kernpg_flag = encryption_mask | IDENT_TABLE_FLAGS;

  for (u64 next; addr < end; addr = next) {
    next = span_end(addr, end, top_level_shift);
    const u64 index = (addr >> top_level_shift) & kIndexMask;
    const u64 root_entry = root + index * sizeof(u64);
    if (!five_level_paging) {
      // The root entry is the one entry of the folded P4D level.
      if (ident_p4d_init(info, root_entry, addr, next) != 0)
        return ENOMEM_RESULT;
      continue;
    }
    u64& entry = entry_at(root, index);
    if (entry & PTE_PRESENT) {
      if (ident_p4d_init(info, pgt_entry_table(entry), addr, next) != 0)
        return ENOMEM_RESULT;
      continue;
    }
    const u64 page = info->alloc_pgt_page(info->context);
    if (page == 0) return ENOMEM_RESULT;
    if (ident_p4d_init(info, page, addr, next) != 0) return ENOMEM_RESULT;
    entry = page | info->kernpg_flag | PTE_MAPPER_CREATED;
  }
  return 0;
}

namespace {

void free_pud_table(x86_mapping_info* info, u64 pud) {
  for (u64 i = 0; i < PTRS_PER_TABLE; ++i) {
    const u64 pud_entry = entry_at(pud, i);
    if ((pud_entry & PTE_PRESENT) == 0 || (pud_entry & PTE_LARGE)) continue;
    const u64 pmd = pgt_entry_table(pud_entry);
    for (u64 j = 0; j < PTRS_PER_TABLE; ++j) {
      // Only a present entry that is not a leaf points to a table page; an
      // entry holding nothing but the global bit points nowhere.
      const u64 pmd_entry = entry_at(pmd, j);
      if ((pmd_entry & PTE_LARGE) == 0 && (pmd_entry & PTE_PRESENT))
        info->free_pgt_page(pgt_entry_table(pmd_entry), info->context);
    }
    info->free_pgt_page(pmd, info->context);
  }
  info->free_pgt_page(pud, info->context);
}

}  // namespace

void kernel_ident_mapping_free(x86_mapping_info* info, u64 root) {
  for (u64 i = 0; i < PTRS_PER_TABLE; ++i) {
    u64 p4d = root + i * sizeof(u64);  // 4-level: the root entry itself
    if (five_level_paging) {
      const u64 root_entry = entry_at(root, i);
      if ((root_entry & PTE_PRESENT) == 0) continue;
      p4d = pgt_entry_table(root_entry);
    }
    for (u64 j = 0; j < p4d_entries; ++j) {
      const u64 p4d_entry = entry_at(p4d, j);
      if (p4d_entry & PTE_PRESENT)
        free_pud_table(info, pgt_entry_table(p4d_entry));
    }
    if (five_level_paging) info->free_pgt_page(p4d, info->context);
  }
  info->free_pgt_page(root, info->context);
}
