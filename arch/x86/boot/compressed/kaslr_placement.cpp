// Placement randomisation on the boot-protocol road: a random 2 MiB-aligned
// physical address for the decompressed kernel core, taken from free RAM
// that avoids everything the boot still needs, and a random virtual offset
// between 16 MiB and 1 GiB, unless the command line says "nokaslr".
#include "boot/bootparam.h"
#include "cmdline.h"
#include "early_console.h"
#include "kaslr.h"
#include "kaslr_internal.h"
#include "paging_depth.h"

void placement_state_reset() {
  for (phys_range& r : avoid_regions) r = {0, 0};
  memmap_avoid_count = 0;
  memmap_overflow = false;
  memory_ceiling = 0;
  gb_pagesize_seen = false;
  gb_pages_wanted = 0;
  for (slot_span& s : slot_areas) s = {0, 0};
  slot_area_count = 0;
  total_slot_count = 0;
}

u64 choose_physical_slot(u64 minimum, u64 output_size) {
  u64 address = 0;
  if (memory_ceiling < minimum + output_size) {
    // no room between the floor and the ceiling
  } else if (memmap_overflow) {
    econ_write("Aborted memory entries scan (more than 4 memmap= args)!\n");
  } else {
    collect_slot_areas(minimum, output_size);
    address = slots_fetch_random();
    if (address < minimum || address + output_size > memory_ceiling) {
      econ_warn("Invalid physical address chosen!\n");
      address = 0;
    }
  }
  if (!address)
    econ_warn("Physical KASLR disabled: no suitable memory region!");
  return address;
}

void choose_virtual_offset(u64 output_size, u64* virt_addr) {
  constexpr u64 span = KERNEL_SPAN_LIMIT - KERNEL_LOAD_BASE;
  // An image larger than the span has no valid slot: the one offered is the
  // load base, which the caller's limit check then refuses.
  const u64 slots =
      output_size <= span ? ((span - output_size) >> SLOT_SHIFT) + 1 : 1;
  const u64 random = kaslr_get_random_long("Virtual");
  *virt_addr = (random % slots) * SLOT_ALIGNMENT + KERNEL_LOAD_BASE;
}

void pick_kernel_placement(u64 input, u64* output, u64 output_size,
                           u64* virt_addr) {
  // No command line (-1) counts as no option.
  if (boot_cmdline_flag("nokaslr") > 0) {
    econ_warn("KASLR disabled: 'nokaslr' on cmdline.");
    return;
  }

  placement_state_reset();
  active_boot_params->hdr.loadflags |= LOADFLAG_RANDOMIZED;
  memory_ceiling =
      five_level_paging ? MEMORY_CEILING_5LEVEL : MEMORY_CEILING_4LEVEL;

  build_avoid_list(input, *output);
  const u64 cmdline = command_line_address();
  if (cmdline) scan_memory_options(cmdline);

  u64 minimum = *output < PLACEMENT_FLOOR_CAP ? *output : PLACEMENT_FLOOR_CAP;
  minimum = (minimum + SLOT_ALIGNMENT - 1) & ~(SLOT_ALIGNMENT - 1);

  const u64 address = choose_physical_slot(minimum, output_size);
  if (address) *output = address;

  choose_virtual_offset(output_size, virt_addr);
}
