// The fake firmware's memory: arena, page and pool allocation, the memory
// map and the ledger.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <sstream>

#include "fake_firmware.h"
#include "fake_internal.h"

namespace uefi_fake {

using namespace detail;

// ---- Memory ----

void Firmware::poison(u64 start, u64 size) {
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer, any instrumented access to the range is reported until unpoison opens
  // it again.
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<void*>(start), size);
#else
  (void)start;
  (void)size;
#endif
}

void Firmware::unpoison(u64 start, u64 size) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(start), size);
#else
  (void)start;
  (void)size;
#endif
}

void* Firmware::firmware_alloc(u64 size, u64 align) {
  // Rounds up to align, which must be a power of two: 0x1001 with align 8 gives 0x1008. The cursor
  // only moves forward here, and these blocks get no ledger entry.
  const u64 start = (firmware_next_ + align - 1) & ~(align - 1);
  if (start + size > firmware_end_) {
    std::fprintf(stderr, "fake firmware: firmware memory exhausted\n");
    std::abort();
  }
  firmware_next_ = start + size;
  unpoison(start, size);
  void* p = reinterpret_cast<void*>(start);
  std::memset(p, 0, size);
  return p;
}

const efi_char16_t* Firmware::firmware_string(std::u16string_view text) {
  // The extra element is the terminator; firmware_alloc has already zeroed it, so copying the text
  // is enough.
  auto* p = static_cast<efi_char16_t*>(
      firmware_alloc((text.size() + 1) * sizeof(efi_char16_t), 2));
  std::copy(text.begin(), text.end(), p);
  return p;
}

const char* Firmware::firmware_string(std::string_view text) {
  auto* p = static_cast<char*>(firmware_alloc(text.size() + 1, 1));
  std::copy(text.begin(), text.end(), p);
  return p;
}

void Firmware::add_descriptor(u32 type, u64 phys, u64 pages, u64 attribute) {
  const u64 end = phys + pages * EFI_PAGE_SIZE;
  // Both ranges are half-open, so a descriptor that merely touches simulated memory is accepted.
  if ((end > arena_base_ && phys < arena_base_ + options_.arena_size) ||
      (options_.high_memory && end > high_memory_base &&
       phys < high_memory_base + options_.high_memory)) {
    detail::fail("add_descriptor: the range overlaps simulated memory");
    return;
  }
  // The final false marks the region as not backed: the memory map reports it, but find_free and
  // carve pass it over.
  regions_[phys] = {pages, type, attribute, false};
  ++map_key_;
}

std::vector<efi_memory_desc_t> Firmware::memory_map() const {
  std::vector<efi_memory_desc_t> map;
  for (auto& [start, region] : regions_)
    map.push_back({region.type, 0, start, 0, region.pages, region.attribute});
  return map;
}

// Gives [start, start + pages) the type `type`, splitting and merging
// regions of the arena.
bool Firmware::carve(u64 start, u64 pages, u32 type) {
  const u64 end = start + pages * EFI_PAGE_SIZE;
  // upper_bound gives the first region beyond start, so the one before it is the only region that
  // can contain start.
  auto it = regions_.upper_bound(start);
  if (it == regions_.begin()) return false;
  --it;
  const u64 r_start = it->first;
  Region r = it->second;
  const u64 r_end = r_start + r.pages * EFI_PAGE_SIZE;
  // The range must lie within a single backed region. This is checked before the first change, so
  // a refusal leaves the map intact.
  if (!r.backed || end > r_end) return false;
  regions_.erase(it);
  // The parts before and after the range keep the old type. Carving 2 pages at 0x3000 out of an
  // 8-page region at 0x1000 leaves 2 pages at 0x1000, the 2 carved ones, and 4 pages at 0x5000.
  if (r_start < start)
    regions_[r_start] = {(start - r_start) / EFI_PAGE_SIZE, r.type, r.attribute,
                         true};
  regions_[start] = {pages, type, r.attribute, true};
  if (end < r_end)
    regions_[end] = {(r_end - end) / EFI_PAGE_SIZE, r.type, r.attribute, true};
  // Merge neighbours of the same kind.
  for (auto cur = regions_.begin(); cur != regions_.end();) {
    auto next = std::next(cur);
    if (next == regions_.end()) break;
    const Region& a = cur->second;
    const Region& b = next->second;
    if (a.backed && b.backed && a.type == b.type &&
        a.attribute == b.attribute &&
        cur->first + a.pages * EFI_PAGE_SIZE == next->first) {
      // cur stays where it is after a merge, so it is compared with its new neighbour too and a
      // run of three regions becomes one.
      cur->second.pages += b.pages;
      regions_.erase(next);
    } else {
      cur = next;
    }
  }
  return true;
}

void Firmware::release(u64 start, u64 pages) {
  // Undoes an allocation's carve: the pages become conventional memory again and merge with free
  // neighbours. The new map key makes one handed out earlier out of date.
  poison(start, pages * EFI_PAGE_SIZE);
  carve(start, pages, EfiConventionalMemory);
  ++map_key_;
}

// For AllocateAddress, *start is the wanted address and stays unchanged; otherwise it receives the
// address found. limit is the last usable address, not one past it.
bool Firmware::find_free(u32 allocate_type, u64 pages, u64 limit,
                         u64* start) const {
  const u64 bytes = pages * EFI_PAGE_SIZE;
  if (allocate_type == AllocateAddress) {
    const u64 want = *start;
    for (auto& [s, r] : regions_) {
      const u64 e = s + r.pages * EFI_PAGE_SIZE;
      // The last comparison rejects a range whose end wraps past 2^64, which would otherwise look
      // as if it fitted.
      if (r.backed && r.type == EfiConventionalMemory && want >= s &&
          want + bytes <= e && want + bytes > want)
        return true;
    }
    return false;
  }
  // Top-down below the limit.
  const u64 top_limit = limit == ~0ull ? ~0ull : ((limit + 1) & ~0xfffull);
  // The limit has been turned into an exclusive, page-aligned top: 0xffffffff becomes 0x100000000,
  // and 0x12345678 becomes 0x12345000. The highest region with room wins, and the block is taken
  // from its upper end.
  for (auto it = regions_.rbegin(); it != regions_.rend(); ++it) {
    const Region& r = it->second;
    if (!r.backed || r.type != EfiConventionalMemory) continue;
    const u64 s = it->first;
    u64 e = s + r.pages * EFI_PAGE_SIZE;
    if (top_limit != ~0ull && e > top_limit) e = top_limit;
    // Clamping can move e below s, so a region entirely above the limit is dropped here as well as
    // one that is too short.
    if (e < s + bytes || e <= s) continue;
    *start = e - bytes;
    return true;
  }
  return false;
}

efi_status_t Firmware::allocate_pages(u32 type, u32 memory_type, u64 pages,
                                      u64* address) {
  if (!address || type > AllocateAddress || !valid_memory_type(memory_type) ||
      pages == 0)
    return EFI_INVALID_PARAMETER;
  u64 start = *address;
  if (type == AllocateAddress && (start & 0xfff)) return EFI_NOT_FOUND;
  // For AllocateMaxAddress the caller's *address is the inclusive upper bound. Otherwise 32-bit
  // firmware is held below 4 GiB.
  const u64 limit =
      type == AllocateMaxAddress ? start : (is64() ? ~0ull : 0xffffffffull);
  if (!find_free(type, pages, limit, &start)) {
    scribble(address);
    return type == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  }
  carve(start, pages, memory_type);
  ledger_[start] = {Allocation::Kind::pages, start, pages * EFI_PAGE_SIZE,
                    pages, memory_type};
  ++map_key_;
  // Must come before the fill, which would itself touch poisoned memory. The 0xcc bytes mean a
  // caller that expects zeroed pages does not get them.
  unpoison(start, pages * EFI_PAGE_SIZE);
  std::memset(reinterpret_cast<void*>(start), 0xcc, pages * EFI_PAGE_SIZE);
  *address = start;
  return EFI_SUCCESS;
}

efi_status_t Firmware::free_pages(u64 address, u64 pages) {
  // Pages can be freed only as a whole, by the address and page count they were allocated with; a
  // part of an allocation fails the test.
  auto it = ledger_.find(address);
  if (it == ledger_.end() || it->second.kind != Allocation::Kind::pages ||
      it->second.pages != pages) {
    detail::fail("FreePages of " + std::to_string(pages) + " pages at " +
                 hex(address) + ", which were not allocated so");
    return EFI_NOT_FOUND;
  }
  ledger_.erase(it);
  release(address, pages);
  return EFI_SUCCESS;
}

efi_status_t Firmware::get_memory_map(u64* size, efi_memory_desc_t* map,
                                      u64* key, u64* descriptor_size,
                                      u32* version) {
  if (!size) return EFI_INVALID_PARAMETER;
  const u64 needed = regions_.size() * descriptor_stride;
  // Checked before the other pointers, so a caller can ask for the needed size with *size 0 and a
  // null map.
  if (*size < needed) {
    *size = needed;
    if (descriptor_size) *descriptor_size = descriptor_stride;
    if (version) *version = EFI_MEMORY_DESCRIPTOR_VERSION;
    scribble(key);
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!map || !key || !descriptor_size || !version)
    return EFI_INVALID_PARAMETER;
  u8* at = reinterpret_cast<u8*>(map);
  for (auto& [start, r] : regions_) {
    // Any bytes of the stride beyond the descriptor keep this filler, so callers must step by the
    // returned descriptor size, not by sizeof.
    std::memset(at, 0xa5, descriptor_stride);
    const efi_memory_desc_t d{r.type, 0, start, 0, r.pages, r.attribute};
    std::memcpy(at, &d, sizeof d);
    at += descriptor_stride;
  }
  *size = needed;
  *key = map_key_;
  *descriptor_size = descriptor_stride;
  *version = EFI_MEMORY_DESCRIPTOR_VERSION;
  return EFI_SUCCESS;
}

efi_status_t Firmware::allocate_pool(u32 memory_type, u64 size, void** buffer) {
  if (!buffer || !valid_memory_type(memory_type)) return EFI_INVALID_PARAMETER;
  const u64 block = pool_block(size);
  const u64 pages = pages_for(block);
  u64 start = 0;
  // block < size catches the rounding in pool_block wrapping: a size of 2^64 - 1 would give a
  // block of 0.
  if (block < size || !find_free(AllocateAnyPages, pages,
                                 is64() ? ~0ull : 0xffffffffull, &start)) {
    scribble(buffer);
    return EFI_OUT_OF_RESOURCES;
  }
  carve(start, pages, memory_type);
  // The buffer ends where its pages end, so running past it faults.
  const u64 address = start + pages * EFI_PAGE_SIZE - block;
  // Keyed by the buffer's address, not by the start of its pages, and holding the size as
  // requested; free_pool works the rest out from these.
  ledger_[address] = {Allocation::Kind::pool, address, size, pages,
                      memory_type};
  ++map_key_;
  // Opens only the requested bytes, not the rounding at the end or the unused front of the first
  // page.
  unpoison(address, size);
  std::memset(reinterpret_cast<void*>(address), 0xcc, size);
  *buffer = reinterpret_cast<void*>(address);
  return EFI_SUCCESS;
}

efi_status_t Firmware::free_pool(void* buffer) {
  const u64 address = reinterpret_cast<uintptr_t>(buffer);
  auto it = ledger_.find(address);
  if (it == ledger_.end() || it->second.kind != Allocation::Kind::pool) {
    detail::fail("FreePool of " + hex(address) +
                 ", which is no pool allocation");
    return EFI_INVALID_PARAMETER;
  }
  const u64 pages = it->second.pages;
  // Reverses the placement done in allocate_pool. A 100-byte buffer has a block of 104 (0x68), so
  // in a page at 0x5000 it sits at 0x5f98, and 0x5f98 + 0x68 - 0x1000 is 0x5000 again.
  const u64 start =
      address + pool_block(it->second.size) - pages * EFI_PAGE_SIZE;
  ledger_.erase(it);
  release(start, pages);
  return EFI_SUCCESS;
}

std::vector<Allocation> Firmware::live_allocations() const {
  std::vector<Allocation> live;
  for (auto& [address, a] : ledger_) live.push_back(a);
  return live;
}

const Allocation* Firmware::allocation_at(u64 address) const {
  // Scans the ledger instead of looking up the key, because address may point anywhere inside an
  // allocation. An empty pool buffer counts as one byte so that its own address still matches.
  for (auto& [start, a] : ledger_) {
    const u64 first = a.address;
    const u64 end = a.kind == Allocation::Kind::pages
                        ? a.address + a.pages * EFI_PAGE_SIZE
                        : a.address + (a.size ? a.size : 1);
    if (address >= first && address < end) return &a;
  }
  return nullptr;
}

void Firmware::keep(u64 address) {
  if (!allocation_at(address)) {
    detail::fail("keep: no live allocation holds " + hex(address));
    return;
  }
  // Stores the address, not the allocation; check_ledger resolves it again at the end.
  kept_.push_back(address);
}

size_t Firmware::live_events() const {
  size_t n = 0;
  // Events with a key set are left out of the count.
  for (auto& [event, e] : events_) n += !e.key;
  return n;
}

void Firmware::check_ledger() {
  std::ostringstream leaks;
  unsigned count = 0;
  for (auto& [address, a] : ledger_) {
    bool kept = false;
    // allocation_at returns a pointer into ledger_, so comparing addresses tells whether k lies in
    // this very entry.
    for (u64 k : kept_) kept |= allocation_at(k) == &a;
    // An allocation that a configuration table entry points into counts as handed over, not
    // leaked.
    for (auto& entry : config_)
      kept |= allocation_at(reinterpret_cast<uintptr_t>(entry.second)) == &a;
    if (kept) continue;
    ++count;
    leaks << "\n  " << (a.kind == Allocation::Kind::pages ? "pages" : "pool")
          << " at " << hex(a.address) << ", " << a.size << " bytes, type "
          << a.memory_type;
  }
  if (count)
    detail::fail(
        "leak: " + std::to_string(count) +
        " allocation(s) never freed, installed or kept:" + leaks.str());
  if (size_t events = live_events())
    detail::fail("leak: " + std::to_string(events) + " event(s) never closed");
}

}  // namespace uefi_fake
