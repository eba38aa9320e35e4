/*
 * Prepares a change of paging depth in two steps around the exit from boot services. The first
 * allocates and fills the pages while the firmware can still do so, and leaves their address in
 * depth_switch_page; the second reads that address, builds or picks a root table and runs the
 * template copy. A zero address makes the second step do nothing.
 */
#include "efi_paging_switch.h"

#include "confidential_guest.h"
#include "firmware_call.h"
#include "hw/cpu.h"
#include "hw/phys.h"
#include "ident_map.h"
#include "kernel_image_protection.h"
#include "page_allocation.h"
#include "paging_depth.h"
#include "stub_memcpy.h"
#include "stub_memset.h"
#include "stub_option_state.h"

u64 depth_switch_page;

const u64 switch_gdt[3] = {
    0,
    0x00cf9b000000ffff,  // 0x08: flat 32-bit code
    0x00af9b000000ffff,  // 0x10: 64-bit code
};
static_assert(sizeof switch_gdt == SWITCH_GDT_LIMIT + 1);

namespace {

constexpr u64 DEPTH_SWITCH_PAGES_SIZE = 0x2000;
constexpr u64 PAGE_SIZE = 0x1000;
constexpr u64 BELOW_4G = 0xffffffffull;
constexpr u8 NOP_FILL = 0x90;
constexpr u32 CPUID_LEAF_EXTENDED_FEATURES = 7;
constexpr u32 CPUID_LA57_BIT = 1u << 16;

bool processor_has_la57() {
  // Leaf 7 may be queried only if the highest basic leaf, returned by leaf 0, reaches it.
  if (hw::cpuid(0).eax <= 6) return false;
  return (hw::cpuid(CPUID_LEAF_EXTENDED_FEATURES, 0).ecx & CPUID_LA57_BIT) != 0;
}

// Packed because lgdt reads the base directly after the two limit bytes; padding would shift it.
struct __attribute__((packed)) gdt_pointer {
  u16 limit;
  u64 base;
};
static_assert(sizeof(gdt_pointer) == 10);

}  // namespace

efi_status_t efi_setup_5level_paging() {
  if (!firmware_is_64bit || !processor_has_la57()) return EFI_SUCCESS;
  u64 pages = 0;
  const efi_status_t status =
      alloc_pages_below(DEPTH_SWITCH_PAGES_SIZE, &pages, BELOW_4G);
  if (efi_failed(status)) return status;

  depth_switch_install(pages, DEPTH_SWITCH_CODE_SIZE);
  memset(hw::phys<u8>(pages) + DEPTH_SWITCH_CODE_SIZE, NOP_FILL,
         PAGE_SIZE - DEPTH_SWITCH_CODE_SIZE);
  depth_switch_page = pages;
  // Just the code page is made executable; the second page holds table data.
  make_range_executable(pages, PAGE_SIZE);
  return EFI_SUCCESS;
}

void apply_paging_depth() {
  const bool five_level = (hw::read_cr4() & CR4_LA57) != 0;
  // Equal values mean a switch is due: 4-level without "no5lvl" (0, 0) goes up, 5-level with it
  // (1, 1) goes down. Unequal values mean the depth is already the wanted one.
  if (!depth_switch_page || five_level != (stub_option_state.no5lvl != 0))
    return;

  // Strips the encryption bit and the low 12 flag bits, leaving a plain table address that can be
  // dereferenced.
  const u64 address_bits = phys_addr_mask & ~encryption_mask & ~(PAGE_SIZE - 1);
  const u64 current_root = hw::read_cr3() & address_bits;
  const u64 root_page = depth_switch_page + PAGE_SIZE;
  u64 new_root;
  if (!five_level) {
    // The firmware's 4-level tables become the first entry of a new root.
    u64* root = hw::phys<u64>(root_page);
    memset(root, 0, PAGE_SIZE);
    // Entry 0 of a 5-level root spans 256 TiB, so the low addresses in use keep their mappings;
    // the other 511 entries stay empty.
    root[0] = current_root | DEPTH_SWITCH_ROOT_LINK_FLAGS;
    new_root = root_page;
  } else {
    // 4-level paging keeps what the first 5-level entry maps; that table
    // serves as the root where the template can load it (below 4 GiB).
    const u64 pml4 = *hw::phys<u64>(current_root) & address_bits;
    new_root = pml4;
    if (pml4 > BELOW_4G) {
      // Copying the top table is enough, as its entries still point to the same lower tables.
      memcpy(hw::phys<u8>(root_page), hw::phys<u8>(pml4), PAGE_SIZE);
      new_root = root_page;
    }
  }

  // No interrupt can be served while paging is off and the descriptor table is being replaced.
  hw::cli();
  const gdt_pointer gdt = {SWITCH_GDT_LIMIT, hw::phys_addr(switch_gdt)};
  hw::lgdt(&gdt);
  depth_switch_run(depth_switch_page, new_root);
}
