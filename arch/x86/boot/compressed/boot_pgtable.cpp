// The stub's own identity map after the self-move: the table page pool,
// the initial map, on-demand mapping from the page-fault handler and
// changes to the flags of single 4 KiB pages.
#include "boot_pgtable.h"

#include "boot/bootparam.h"
#include "boot/setup_data_walk.h"
#include "cmdline.h"
#include "confidential_guest.h"
#include "early_console.h"
#include "hw/cpu.h"
#include "hw/phys.h"
#include "paging_depth.h"

// Read by the table walks before the self-move: initialised data.
u64 phys_addr_mask = INITIAL_PHYS_ADDR_MASK;

pgt_page_pool boot_pgt_pool;
x86_mapping_info boot_map_info;
u64 ident_root_table;

namespace {

constexpr u64 kCacheLine = 64;
constexpr const char kMapFailed[] =
    "Error: kernel_ident_mapping_init() failed\n";

#if !defined(HW_BARE_METAL)
boot_image_layout host_layout;
#endif

u64& entry_at(u64 table, u64 index) {
  return *hw::phys<u64>(table + index * sizeof(u64));
}

// The first address the identity map cannot reach: 2^52, the span of the
// root table, or the encryption bit, whichever is lowest. Entries for
// addresses above it would carry address bits in flag or encryption bits.
u64 identity_map_limit() {
  u64 limit = 1ull << 52;
  const u64 root_span = 1ull << (top_level_shift + 9);
  if (root_span < limit) limit = root_span;
  const u64 cbit = encryption_mask & (~encryption_mask + 1);
  if (cbit != 0 && cbit < limit) limit = cbit;
  return limit;
}

void print_pool_values(const pgt_page_pool* pool) {
  econ_write("pages->pgt_buf_offset: 0x");
  econ_write_hex64(pool->pgt_buf_offset);
  econ_write("\n");
  econ_write("pages->pgt_buf_size: 0x");
  econ_write_hex64(pool->pgt_buf_size);
  econ_write("\n");
}

// [start, end) widened to 2 MiB boundaries; nothing when empty. Halts when
// the pool runs dry.
void map_range_or_halt(u64 start, u64 end) {
  start &= ~(PMD_SIZE - 1);
  const u64 limit = identity_map_limit();
  if (end > limit) end = limit;
  end = (end + PMD_SIZE - 1) & ~(PMD_SIZE - 1);
  if (start >= end) return;
  if (kernel_ident_mapping_init(&boot_map_info, ident_root_table, start, end) !=
      0)
    econ_fatal(kMapFailed);
}

void reset_pool(u64 start, u64 size) {
  boot_pgt_pool.pgt_buf = start;
  boot_pgt_pool.pgt_buf_size = size;
  boot_pgt_pool.pgt_buf_offset = 0;
  __builtin_memset(hw::phys<u8>(start), 0, size);
}

}  // namespace

boot_image_layout boot_image() {
#if defined(HW_BARE_METAL)
  return {hw::phys_addr(_head), hw::phys_addr(boot_pgt_area),
          hw::phys_addr(boot_root_page)};
#else
  return host_layout;
#endif
}

#if !defined(HW_BARE_METAL)
void set_boot_image_layout(const boot_image_layout& layout) {
  host_layout = layout;
}
#endif

u64 alloc_pgt_page(void* context) {
  auto* pool = static_cast<pgt_page_pool*>(context);
  if (pool->pgt_buf_offset >= pool->pgt_buf_size) {
    econ_write("out of pgt_buf in arch/x86/boot/compressed/ident_map_64!?\n");
    print_pool_values(pool);
    return 0;
  }
  if (pool->pgt_buf_offset == PGT_BUF_LOW_MARK) {
    econ_write(
        "pgt_buf running low in arch/x86/boot/compressed/ident_map_64\n");
    econ_write("Need to raise BOOT_PGT_SIZE?\n");
    print_pool_values(pool);
  }
  const u64 page = pool->pgt_buf + pool->pgt_buf_offset;
  pool->pgt_buf_offset += PAGE_SIZE_4K;
  return page;
}

void setup_identity_tables(boot_params* bp) {
  boot_map_info = x86_mapping_info{};
  boot_map_info.alloc_pgt_page = alloc_pgt_page;
  boot_map_info.context = &boot_pgt_pool;
  boot_map_info.page_flag = encryption_mask | BOOT_LEAF_FLAGS;
  boot_map_info.kernpg_flag = encryption_mask | BOOT_TABLE_FLAGS;
  boot_map_info.offset = 0;
  boot_map_info.direct_gbpages = false;
  phys_addr_mask &= ~encryption_mask;
  boot_pgt_pool.pgt_buf_offset = 0;

  const boot_image_layout image = boot_image();
  ident_root_table = hw::read_cr3() & phys_addr_mask & ~0xfffull;
  u64 pml4 = ident_root_table;
  if (five_level_paging) pml4 = pgt_entry_table(entry_at(ident_root_table, 0));

  if (pml4 == image.pgt_area) {
    // The 32-bit entry's tables stay; the pool is the rest of the area.
    reset_pool(image.pgt_area + BOOT_PGT_ENTRY32_SIZE,
               BOOT_PGT_SIZE - BOOT_PGT_ENTRY32_SIZE);
  } else {
    reset_pool(image.pgt_area, BOOT_PGT_SIZE);
    ident_root_table = alloc_pgt_page(&boot_pgt_pool);
  }

  map_range_or_halt(image.head, image.root_page + PAGE_SIZE_4K);

  active_boot_params = bp;
  const u64 bp_address = hw::phys_addr(bp);
  map_range_or_halt(bp_address, bp_address + sizeof(boot_params));

  // From here on nothing is read through the loader's tables: with a fresh
  // root a fault would otherwise be mapped into tables not yet in use and
  // repeat forever. The image (stack, interrupt table, pool) and boot_params
  // are mapped, so the new root can be loaded now; whatever the walk below
  // touches is mapped on demand into it.
  hw::write_cr3(ident_root_table);

  const u64 cmdline = command_line_address();
  map_range_or_halt(cmdline, cmdline + BOOT_CMDLINE_MAP_SIZE);

  // The chain comes from the loader: a node the identity map cannot reach
  // (or whose range wraps) ends the walk, as does a chain that loops.
  const u64 limit = identity_map_limit();
  walk_setup_data(bp->hdr.setup_data, [&](u64 node, const setup_data* record) {
    if (node >= limit || limit - node < sizeof(setup_data)) return false;
    map_range_or_halt(node, node + sizeof(setup_data) + record->len);
    return true;
  });

  snp_map_cc_tables(ident_root_table);
  hw::write_cr3(ident_root_table);
  snp_report_unsupported_and_halt();
}

void map_identity_range(u64 start, u64 end) { map_range_or_halt(start, end); }

void report_boot_fault(const char* message, u64 error_code, u64 address,
                       u64 ip) {
  econ_write(message);
  econ_write("\nError Code: ");
  econ_write_hex64(error_code);
  econ_write("\nCR2: 0x");
  econ_write_hex64(address);
  econ_write("\nRIP relative to _head: 0x");
  econ_write_hex64(ip - boot_image().head);
  econ_write("\n");
  econ_fatal("Stopping.\n");
}

void on_boot_page_fault(pt_regs* regs, u64 error_code) {
  const u64 address = hw::read_cr2();
  const u64 region = address & ~(PMD_SIZE - 1);
  if (error_code & (PF_PROT | PF_USER | PF_RSVD))
    report_boot_fault("Unexpected page-fault:", error_code, region, regs->ip);
  if (addr_in_stub_ghcb_page(address))
    report_boot_fault("Page-fault on GHCB page:", error_code, region, regs->ip);
  // An address the identity map cannot reach would fault again forever.
  if (region >= identity_map_limit())
    report_boot_fault("Unexpected page-fault:", error_code, region, regs->ip);
  if (kernel_ident_mapping_init(&boot_map_info, ident_root_table, region,
                                region + PMD_SIZE) != 0)
    econ_fatal(kMapFailed);
}

int change_page_bits(u64 address, u64 set, u64 clear) {
  // Touch the page first: an unmapped address is mapped by the page-fault
  // handler before the walk.
  (void)*hw::phys<volatile u64>(address);

  u64 p4d_entry = entry_at(ident_root_table,
                           (address >> top_level_shift) & (PTRS_PER_TABLE - 1));
  if (five_level_paging)
    p4d_entry = entry_at(pgt_entry_table(p4d_entry),
                         (address >> 39) & (PTRS_PER_TABLE - 1));
  const u64 pud_entry = entry_at(pgt_entry_table(p4d_entry),
                                 (address >> 30) & (PTRS_PER_TABLE - 1));
  u64& pmd_entry = entry_at(pgt_entry_table(pud_entry),
                            (address >> 21) & (PTRS_PER_TABLE - 1));

  if (pmd_entry & PTE_LARGE) {
    const u64 table = alloc_pgt_page(&boot_pgt_pool);
    if (table == 0) return ENOMEM_RESULT;
    const u64 base = address & ~(PMD_SIZE - 1);
    const u64 flags = boot_map_info.page_flag & ~PTE_LARGE;
    for (u64 i = 0; i < PTRS_PER_TABLE; ++i)
      entry_at(table, i) = (base + i * PAGE_SIZE_4K) | flags;
    pmd_entry = table | boot_map_info.kernpg_flag;
    hw::write_cr3(hw::read_cr3());
  }

  u64& pte = entry_at(pgt_entry_table(pmd_entry),
                      (address >> 12) & (PTRS_PER_TABLE - 1));
  const u64 page = address & ~(PAGE_SIZE_4K - 1);
  if (encryption_mask != 0 && ((set | clear) & encryption_mask)) {
    hw::mfence();
    for (u64 line = 0; line < PAGE_SIZE_4K; line += kCacheLine)
      hw::clflush(hw::phys<const u8>(page + line));
    if (clear != 0) psc_page_to_shared(page);
  }
  pte = (pte | set) & ~clear;
  if (set & encryption_mask) psc_page_to_private(page);

  hw::write_cr3(ident_root_table);
  return 0;
}

int page_clear_cbit(u64 address) {
  return change_page_bits(address, 0, encryption_mask);
}
int page_set_cbit(u64 address) {
  return change_page_bits(address, encryption_mask, 0);
}
int page_clear_present(u64 address) {
  return change_page_bits(address, 0, PTE_PRESENT);
}
