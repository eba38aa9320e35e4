// Inside placement randomisation: the state of the one call per boot and the
// steps of the choice, visible to the unit tests.
#pragma once

#include "boot/setup_header.h"  // KERNEL_LOAD_BASE
#include "efi/memory_map.h"
#include "hw/types.h"

// A physical byte range [start, start + size).
struct phys_range {
  u64 start;
  u64 size;
};

// num possible start addresses addr, addr + 2 MiB, ..., each leaving room
// for the whole image below the end of the region it came from.
struct slot_span {
  u64 addr;
  u64 num;
};

inline constexpr u32 MEMMAP_AVOID_LIMIT = 4;
// avoid_regions: what no slot may overlap.
enum avoid_index : u32 {
  AVOID_PAYLOAD = 0,  // compressed payload up to the end of the output buffer
  AVOID_INITRD = 1,
  AVOID_CMDLINE = 2,
  AVOID_BOOT_PARAMS = 3,
  AVOID_MEMMAP_FIRST = 4,  // ranges named by "memmap" entries
  AVOID_REGION_COUNT = AVOID_MEMMAP_FIRST + MEMMAP_AVOID_LIMIT,
};

inline constexpr u32 SLOT_AREA_LIMIT = 100;
inline constexpr u64 SLOT_ALIGNMENT = 0x200000;  // spacing and alignment
inline constexpr u32 SLOT_SHIFT = 21;
inline constexpr u64 GB_PAGE_SIZE = 0x40000000;
inline constexpr u32 GB_PAGE_SHIFT = 30;
inline constexpr u64 PLACEMENT_FLOOR_CAP = 0x20000000;
inline constexpr u64 KERNEL_SPAN_LIMIT = 0x40000000;
inline constexpr u64 PLACEMENT_CMDLINE_SCAN = 0x7ff;
inline constexpr u64 BOOT_PARAMS_PAGE_SIZE = 4096;
inline constexpr u64 MEMORY_CEILING_4LEVEL = 0x400000000000;    // 64 TiB
inline constexpr u64 MEMORY_CEILING_5LEVEL = 0x10000000000000;  // 4 PiB

// EFI memory map: descriptor kinds and attributes placement looks at.
inline constexpr u32 EFI_CONVENTIONAL_MEMORY = 7;
inline constexpr u32 EFI_UNACCEPTED_MEMORY = 15;
// (The attribute bits and the page shift: efi/memory_map.h.)

// One call's state, cleared when the call starts.
extern phys_range avoid_regions[AVOID_REGION_COUNT];
extern u32 memmap_avoid_count;
extern bool memmap_overflow;
extern u64 memory_ceiling;
extern bool gb_pagesize_seen;
extern u64 gb_pages_wanted;
extern slot_span slot_areas[SLOT_AREA_LIMIT];
extern u32 slot_area_count;
extern u64 total_slot_count;

void placement_state_reset();

// End of a range, saturated at the top of the address space.
inline u64 range_end(u64 start, u64 size) {
  const u64 end = start + size;
  return end < start ? ~u64(0) : end;
}

// Bounded string helpers for the command line and option words.
inline u64 text_length(const char* s, u64 limit) {
  u64 n = 0;
  while (n < limit && s[n]) ++n;
  return n;
}
inline bool text_equal(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}
inline bool text_starts_with(const char* s, const char* prefix) {
  while (*prefix)
    if (*s++ != *prefix++) return false;
  return true;
}

// Entries 0 to 3 of avoid_regions from boot_params, the command line and
// the payload's address.
void build_avoid_list(u64 input, u64 output);
// The lowest-starting avoided range (avoid_regions, setup_data records and
// the ranges indirect records name) that overlaps [start, end).
bool find_lowest_overlap(u64 start, u64 end, phys_range* overlap);

// "memmap", "mem", "hugepagesz" and "hugepages" of the command line.
void scan_memory_options(u64 cmdline_address);
void decode_memmap_entries(char* value);
void track_gb_hugepage_request(const char* value);

void scan_region_for_slots(u64 start, u64 size, u64 minimum, u64 image_size);
void record_region_slots(phys_range region, u64 image_size);
// Slots from the EFI memory map when a UEFI loader left one, else from e820.
void collect_slot_areas(u64 minimum, u64 image_size);
u64 slots_fetch_random();

// The physical address chosen, or 0 for no choice (already reported).
u64 choose_physical_slot(u64 minimum, u64 output_size);
void choose_virtual_offset(u64 output_size, u64* virt_addr);

// Entropy pieces: the hash of banner_words 8-byte words of the banner and
// the 4096-byte page (zeros for a null page), and the final fold.
u64 kaslr_seed_hash(const char* banner, u32 banner_words, const void* page);
u64 kaslr_fold(u64 hash);
