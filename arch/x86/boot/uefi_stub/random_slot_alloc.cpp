/*
 * Allocates the kernel buffer at a randomly chosen aligned place, working on a snapshot of the
 * memory map. One pass counts the places in each descriptor, the random value is scaled to an
 * index over all of them, and a second pass in the same order finds the descriptor holding that
 * index. The counts travel between the passes in the snapshot's virt_addr, which slots_in does not
 * read, so it gives the same answer both times.
 */
#include "../compressed/efi_soft_reserve.h"
#include "efi/memory_map.h"
#include "firmware_services.h"
#include "memory_map_snapshot.h"
#include "page_allocation.h"
#include "random_placement.h"

namespace {

// `align` must be a power of two: the masks and `shift` in slots_in depend on it.
struct placement_bounds {
  u64 rsize;  // the buffer's size in whole pages
  u64 align;
  unsigned shift;  // log2(align)
  u64 min_address;
  u64 max_address;
};

// Where the aligned places of one descriptor begin, and how many there are.
struct descriptor_slots {
  u64 first;
  u64 count;
};

bool usable_for_kernel(const efi_memory_desc_t& d) {
  if (d.type != EfiConventionalMemory) return false;
  if (d.attribute & EFI_MEMORY_HOT_PLUGGABLE) return false;
  return !((d.attribute & EFI_MEMORY_SP) && __efi_soft_reserve_enabled());
}

descriptor_slots slots_in(const efi_memory_desc_t& d,
                          const placement_bounds& b) {
  // A descriptor whose range is empty or runs past the top of the address
  // space offers nothing.
  u64 bytes = 0, past_end = 0;
  if (d.num_pages == 0 ||
      __builtin_mul_overflow(d.num_pages, EFI_PAGE_SIZE, &bytes) ||
      __builtin_add_overflow(d.phys_addr, bytes - 1, &past_end))
    return {0, 0};
  const u64 end = past_end < b.max_address ? past_end : b.max_address;
  // Keeps `end - rsize + 1` below from wrapping around.
  if (end < b.rsize) return {0, 0};
  const u64 low = d.phys_addr > b.min_address ? d.phys_addr : b.min_address;
  if (low > ~0ull - (b.align - 1)) return {0, 0};
  const u64 first = (low + b.align - 1) & ~(b.align - 1);
  // `end` is inclusive. With rsize and align 0x200000, the range 0x100000 to 0x5fffff gives first
  // 0x200000, last 0x400000 and a count of 2.
  const u64 last = (end - b.rsize + 1) & ~(b.align - 1);
  if (last < first) return {first, 0};
  return {first, ((last - first) >> b.shift) + 1};
}

}  // namespace

efi_status_t alloc_at_random_slot(u64 size, u64 align, u64* address_out,
                                  u64 random, u32 memory_type, u64 min_address,
                                  u64 max_address) {
  memory_map_snapshot* map = nullptr;
  efi_status_t status = snapshot_memory_map(&map, false);
  if (status != EFI_SUCCESS) return status;

  placement_bounds b{};
  b.align = align < EFI_PAGE_SIZE ? EFI_PAGE_SIZE : align;
  b.shift = static_cast<unsigned>(__builtin_ctzll(b.align));
  b.min_address = min_address ? min_address : b.align;
  b.max_address = max_address;
  b.rsize = efi_size_to_pages(size) * EFI_PAGE_SIZE;

  // First pass: each descriptor's place count, kept in its virt_addr.
  const u64 n = map->descriptor_count();
  u64 total = 0, mirrored = 0;
  for (u64 i = 0; i < n; ++i) {
    efi_memory_desc_t* d = map->descriptor(i);
    const u64 slots = usable_for_kernel(*d) ? slots_in(*d, b).count : 0;
    d->virt_addr = slots;
    total += slots;
    if (d->attribute & EFI_MEMORY_MORE_RELIABLE) mirrored += slots;
  }
  const bool mirrored_only = mirrored != 0;
  if (mirrored_only) total = mirrored;

  // target < total whenever total > 0.
  u64 target = static_cast<u64>(
      (static_cast<unsigned __int128>(static_cast<u32>(random)) * total) >> 32);

  status = EFI_OUT_OF_RESOURCES;
  for (u64 i = 0; i < n; ++i) {
    const efi_memory_desc_t* d = map->descriptor(i);
    if (mirrored_only && !(d->attribute & EFI_MEMORY_MORE_RELIABLE)) continue;
    const u64 slots = d->virt_addr;
    // Counts 3, 0, 5 with target 4: the first descriptor leaves 1, the empty one is passed over,
    // and the third supplies its place number 1. With no places at all, the loop ends with
    // EFI_OUT_OF_RESOURCES.
    if (target >= slots) {
      target -= slots;
      continue;
    }
    u64 address = slots_in(*d, b).first + target * b.align;
    // AllocateAddress asks for exactly this address; a refusal is returned, with no second place
    // tried.
    status = efi_allocate_pages(AllocateAddress, memory_type,
                                b.rsize / EFI_PAGE_SIZE, &address);
    if (status == EFI_SUCCESS) *address_out = address;
    break;
  }
  efi_free_pool(map);
  return status;
}
