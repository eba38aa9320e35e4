// Slot areas: the 2 MiB-aligned start addresses of free RAM, taken from the
// EFI memory map or the e820 table, cut around everything avoided and
// around the 1 GiB huge pages the command line asks to keep, and the random
// pick among them.
#include "boot/bootparam.h"
#include "cmdline.h"
#include "early_console.h"
#include "efi_soft_reserve.h"
#include "hw/phys.h"
#include "kaslr.h"
#include "kaslr_internal.h"

// Turns the memory map into a list of spans of possible load addresses and draws one address from
// it. collect_slot_areas picks the map, its helpers filter the entries, scan_region_for_slots cuts
// each entry around avoided ranges, and record_region_slots sets huge pages aside before the
// remainder is stored. The area count, slot total and gb_pages_wanted carry over from region to
// region, so they and memory_ceiling must be set, and the avoid list built, before the scan;
// slots_fetch_random comes last.
slot_span slot_areas[SLOT_AREA_LIMIT];
u32 slot_area_count;
u64 total_slot_count;

namespace {

using efi_memory_desc = efi_memory_desc_t;

u64 align_up(u64 value, u64 alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}
u64 align_down(u64 value, u64 alignment) { return value & ~(alignment - 1); }

// Counts the starts at which the whole image still fits: a 10 MiB span and a 6 MiB image give (4
// MiB >> 21) + 1 = 3, at offsets 0, 2 and 4 MiB. The size test comes first because the unsigned
// subtraction would otherwise wrap.
void store_slot_span(u64 start, u64 size, u64 image_size) {
  if (slot_area_count >= SLOT_AREA_LIMIT || size < image_size) return;
  const u64 num = ((size - image_size) >> SLOT_SHIFT) + 1;
  slot_areas[slot_area_count++] = {start, num};
  total_slot_count += num;
}

bool slot_areas_full() {
  if (slot_area_count < SLOT_AREA_LIMIT) return false;
  econ_write("Aborted e820/efi memmap scan (slot_areas full)!\n");
  return true;
}

bool efi_loader_present(const boot_params* bp) {
  const u32 signature = bp->efi_info.efi_loader_signature;
  return signature == EFI32_LOADER_SIGNATURE ||
         signature == EFI64_LOADER_SIGNATURE;
}

void collect_from_efi_map(const boot_params* bp, u64 minimum, u64 image_size) {
  const efi_info& efi = bp->efi_info;
  const u64 map = efi.efi_memmap | (u64(efi.efi_memmap_hi) << 32);
  const u32 stride = efi.efi_memdesc_size;
  // A stride shorter than a descriptor would read past the map's end.
  const u32 count =
      stride >= sizeof(efi_memory_desc) ? efi.efi_memmap_size / stride : 0;
  auto descriptor = [&](u32 i) {
    return hw::phys<const efi_memory_desc>(map + u64(i) * stride);
  };

  // One more-reliable descriptor anywhere in the map restricts the whole scan to such memory, so
  // this must be settled before the first region is recorded.
  bool mirror = false;
  for (u32 i = 0; i < count && !mirror; ++i)
    mirror = (descriptor(i)->attribute & EFI_MEMORY_MORE_RELIABLE) != 0;

  for (u32 i = 0; i < count; ++i) {
    const efi_memory_desc* d = descriptor(i);
    if (d->type != EFI_CONVENTIONAL_MEMORY && d->type != EFI_UNACCEPTED_MEMORY)
      continue;
    if (mirror && !(d->attribute & EFI_MEMORY_MORE_RELIABLE)) continue;
    if (__efi_soft_reserve_enabled() && (d->attribute & EFI_MEMORY_SP))
      continue;
    // A page count beyond the address space covers all of it.
    const u64 size = d->num_pages > (~u64(0) >> EFI_PAGE_SHIFT)
                         ? ~u64(0)
                         : d->num_pages << EFI_PAGE_SHIFT;
    scan_region_for_slots(d->phys_addr, size, minimum, image_size);
    if (slot_areas_full()) return;
  }
}

void collect_from_e820(const boot_params* bp, u64 minimum, u64 image_size) {
  const int entries =
      bp->e820_entries < E820_TABLE_MAX ? bp->e820_entries : E820_TABLE_MAX;
  for (int i = 0; i < entries; ++i) {
    const boot_e820_entry& e = bp->e820_table[i];
    if (e.type != E820_TYPE_RAM) continue;
    scan_region_for_slots(e.addr, e.size, minimum, image_size);
    if (slot_areas_full()) return;
  }
}

}  // namespace

void record_region_slots(phys_range region, u64 image_size) {
  const u64 region_end = region.start + region.size;
  if (gb_pages_wanted == 0) {
    store_slot_span(region.start, region.size, image_size);
    return;
  }

  const u64 gb_start = align_up(region.start, GB_PAGE_SIZE);
  u64 gb_end = align_down(region_end, GB_PAGE_SIZE);
  if (gb_start >= gb_end) {
    store_slot_span(region.start, region.size, image_size);
    return;
  }

  if (gb_start >= region.start + image_size)
    store_slot_span(region.start, gb_start - region.start, image_size);

  const u64 pages = (gb_end - gb_start) >> GB_PAGE_SHIFT;
  if (pages > gb_pages_wanted) {
    gb_end = gb_start + (gb_pages_wanted << GB_PAGE_SHIFT);
    gb_pages_wanted = 0;
  } else {
    gb_pages_wanted -= pages;
  }

  if (region_end >= gb_end + image_size)
    store_slot_span(gb_end, region_end - gb_end, image_size);
}

void scan_region_for_slots(u64 start, u64 size, u64 minimum, u64 image_size) {
  if (slot_area_count >= SLOT_AREA_LIMIT) return;

  u64 cursor = start > minimum ? start : minimum;
  const u64 region_end = range_end(start, size);
  const u64 end = region_end < memory_ceiling ? region_end : memory_ceiling;

  while (slot_area_count < SLOT_AREA_LIMIT) {
    // The ceiling lies far below the top, so a cursor at or below the end
    // aligns up without wrapping.
    if (cursor > end) return;
    cursor = align_up(cursor, SLOT_ALIGNMENT);
    if (cursor > end || end - cursor < image_size) return;

    phys_range overlap;
    // The overlap with the lowest start is needed: only then is everything between the cursor and
    // that start free.
    if (!find_lowest_overlap(cursor, end, &overlap)) {
      record_region_slots({cursor, end - cursor}, image_size);
      return;
    }
    if (overlap.start >= cursor + image_size)
      record_region_slots({cursor, overlap.start - cursor}, image_size);
    // A reported overlap ends above the cursor, so each pass moves forward and the loop ends.
    cursor = range_end(overlap.start, overlap.size);
  }
}

void collect_slot_areas(u64 minimum, u64 image_size) {
  const boot_params* bp = active_boot_params;
  if (efi_loader_present(bp))
    collect_from_efi_map(bp, minimum, image_size);
  else
    collect_from_e820(bp, minimum, image_size);
}

u64 slots_fetch_random() {
  if (total_slot_count == 0) return 0;
  u64 i = kaslr_get_random_long("Physical") % total_slot_count;
  for (u32 k = 0; k < slot_area_count; ++k) {
    // With areas of 3 and 5 slots, i = 4 skips the first area, becomes 1 and gives the second
    // area's address plus 2 MiB.
    if (i < slot_areas[k].num) return slot_areas[k].addr + i * SLOT_ALIGNMENT;
    i -= slot_areas[k].num;
  }
  econ_write("slots_fetch_random() failed!?\n");
  return 0;
}
