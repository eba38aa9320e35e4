// Choice of the paging depth and the switch between 4-level and 5-level
// paging through a copy of the switch template in low memory.
#include "paging_depth.h"

#include "bios_data_area.h"
#include "boot/bootparam.h"
#include "boot_params_sanitize.h"
#include "cmdline.h"
#include "confidential_guest.h"
#include "hw/cpu.h"
#include "hw/phys.h"
#include "ident_map.h"
#include "stub_memcpy.h"

// Set before the stub moves itself and read after: initialised data, so
// the moved copy carries them.
__attribute__((section(".data"))) u32 five_level_paging = 0;
__attribute__((section(".data"))) u32 top_level_shift = 39;
__attribute__((section(".data"))) u32 p4d_entries = 1;
__attribute__((section(".data"))) u64 trampoline_32bit = 0;

namespace {

constexpr u32 kCpuidLeafExtendedFeatures = 7;
constexpr u32 kCpuidLa57Bit = 1u << 16;

// The area's previous contents while the switch runs. Written before it is
// read, so the zero-initialised area (not cleared before the move) is fine.
alignas(16) u8 depth_switch_backup[DEPTH_SWITCH_AREA_SIZE];

#if !defined(HW_BARE_METAL)
// Host stand-in for the processor running the template: the new root is
// loaded and CR4.LA57 toggled.
void simulate_depth_switch(u64, u64 new_root) {
  hw::write_cr3(new_root);
  hw::write_cr4(hw::read_cr4() ^ CR4_LA57);
}
depth_switch_runner active_runner = simulate_depth_switch;
#endif

}  // namespace

void depth_switch_run(u64 code_address, u64 new_root) {
#if defined(HW_BARE_METAL)
  // The template takes the new root in RDI and keeps the callee-saved
  // registers, which is the calling convention of void(u64).
  reinterpret_cast<void (*)(u64)>(code_address)(new_root);
#else
  active_runner(code_address, new_root);
#endif
}

#if !defined(HW_BARE_METAL)
// Host builds do not assemble depth_switch.S; the template's bytes as the
// assembler lays them out stand in (a unit test compares them with the
// boot64 object).
const u8 depth_switch_stub[DEPTH_SWITCH_COPY_BYTES] = {
    0x41, 0x57, 0x41, 0x56, 0x41, 0x55, 0x41, 0x54, 0x55, 0x53, 0x48, 0x89,
    0xe3, 0x48, 0xc1, 0xeb, 0x20, 0x6a, 0x08, 0x48, 0x8d, 0x05, 0x15, 0x00,
    0x00, 0x00, 0x50, 0x48, 0xcb, 0x48, 0xc1, 0xe3, 0x20, 0x48, 0x09, 0xdc,
    0x5b, 0x5d, 0x41, 0x5c, 0x41, 0x5d, 0x41, 0x5e, 0x41, 0x5f, 0xc3, 0x0f,
    0x20, 0xc0, 0x0f, 0xba, 0xf0, 0x1f, 0x0f, 0x22, 0xc0, 0x0f, 0x22, 0xdf,
    0xb9, 0x80, 0x00, 0x00, 0xc0, 0x0f, 0x32, 0x0f, 0xba, 0xe8, 0x08, 0x72,
    0x02, 0x0f, 0x30, 0x0f, 0x20, 0xe0, 0x0f, 0xba, 0xf8, 0x0c, 0x0f, 0x22,
    0xe0, 0x0f, 0x20, 0xc0, 0x0f, 0xba, 0xe8, 0x1f, 0x0f, 0x22, 0xc0, 0xea,
    0x1d, 0x00, 0x00, 0x00, 0x10, 0x00, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00,
};
const u16 depth_switch_jump_slot = DEPTH_SWITCH_JUMP_FIELD_OFFSET;

void set_depth_switch_runner(depth_switch_runner runner) {
  active_runner = runner ? runner : simulate_depth_switch;
}
#endif

bool five_level_paging_wanted() {
  // No command line at all (-1) means "no5lvl" was not given.
  if (boot_cmdline_flag("no5lvl") > 0) return false;
  if (hw::cpuid(0).eax <= 6) return false;
  return (hw::cpuid(kCpuidLeafExtendedFeatures, 0).ecx & kCpuidLa57Bit) != 0;
}

u64 place_depth_switch(const boot_params* bp) {
  u64 top = LOW_MEMORY_TOP;
  const u32 loader = bp->efi_info.efi_loader_signature;
  if (loader != EFI32_LOADER_SIGNATURE && loader != EFI64_LOADER_SIGNATURE) {
    u64 bios = u64(read_low_memory_word(BIOS_BASE_MEMORY_KB_ADDR)) * 1024;
    if (bios < LOW_MEMORY_FLOOR || bios > LOW_MEMORY_TOP) bios = LOW_MEMORY_TOP;
    const u64 ebda = u64(read_low_memory_word(BIOS_EBDA_SEGMENT_ADDR)) * 16;
    top = (ebda > LOW_MEMORY_FLOOR && ebda < bios) ? ebda : bios;
    top &= ~(PAGE_SIZE_4K - 1);
  }

  int entries = bp->e820_entries;
  if (entries > E820_TABLE_MAX) entries = E820_TABLE_MAX;
  for (int i = entries - 1; i >= 0; --i) {
    const boot_e820_entry& entry = bp->e820_table[i];
    const u64 start = entry.addr;
    const u64 size = entry.size;
    if (start >= top || entry.type != E820_TYPE_RAM) continue;
    u64 end = start + size;
    if (end < start || end > top) end = top;  // a size that wraps ends at top
    end &= ~(PAGE_SIZE_4K - 1);
    if (end < DEPTH_SWITCH_AREA_SIZE) break;  // no room below it either
    if (end - DEPTH_SWITCH_AREA_SIZE < start) continue;
    return end - DEPTH_SWITCH_AREA_SIZE;
  }
  return top - DEPTH_SWITCH_AREA_SIZE;
}

void depth_switch_install(u64 code_address, u64 copy_size) {
  u8* copy = hw::phys<u8>(code_address);
  memcpy(copy, depth_switch_stub, copy_size);
  u8* field = copy + depth_switch_jump_slot;
  u32 target;
  memcpy(&target, field, sizeof(target));
  target += static_cast<u32>(code_address);
  memcpy(field, &target, sizeof(target));
}

void settle_paging_depth(boot_params* bp, u64 root_page) {
  if (bp->sentinel != 0) sanitize_boot_params(bp);
  active_boot_params = bp;

  if (five_level_paging_wanted()) {
    five_level_paging = 1;
    top_level_shift = 48;
    p4d_entries = 512;
  }
  const bool running_five_level = (hw::read_cr4() & CR4_LA57) != 0;
  if (running_five_level == (five_level_paging != 0)) return;

  const u64 area = place_depth_switch(bp);
  trampoline_32bit = area;
  u8* low = hw::phys<u8>(area);
  memcpy(depth_switch_backup, low, DEPTH_SWITCH_AREA_SIZE);
  __builtin_memset(low, 0, DEPTH_SWITCH_AREA_SIZE);

  const u64 code = area + DEPTH_SWITCH_CODE_PAGE;
  depth_switch_install(code, DEPTH_SWITCH_COPY_SIZE);

  const u64 address_bits = phys_addr_mask & ~encryption_mask & ~0xfffull;
  const u64 current_root = hw::read_cr3() & address_bits;
  u64* new_root = hw::phys<u64>(area);
  if (five_level_paging) {
    // The running 4-level hierarchy becomes the first 256 TiB.
    new_root[0] = current_root | DEPTH_SWITCH_ROOT_LINK_FLAGS;
  } else {
    // Only what the first 5-level entry maps survives.
    const u64 pml4 = *hw::phys<u64>(current_root) & address_bits;
    memcpy(new_root, hw::phys<u8>(pml4), PAGE_SIZE_4K);
  }

  depth_switch_run(code, area);

  memcpy(hw::phys<u8>(root_page), new_root, PAGE_SIZE_4K);
  hw::write_cr3(root_page);
  memcpy(low, depth_switch_backup, DEPTH_SWITCH_AREA_SIZE);
}
