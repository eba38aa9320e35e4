// The final memory map as e820 entries: the kind of each memory type,
// merging, soft-reserved and unaccepted memory, dropped types and the
// extension record beyond 128 entries.
#include "e820_conversion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "boot/bootparam.h"
#include "boot/e820.h"
#include "boot/setup_data.h"
#include "memory_fixture.h"
#include "stub_option_state.h"

namespace {

using namespace uefi_memory_test;

// Descriptors count memory in pages and e820 entries in bytes, so expected sizes are written as a
// page count times this: 16 pages at 0x100000 end at 0x110000.
constexpr u64 PAGE = 4096;

// A copy of one table entry with a defaulted ==, so that whole vectors can be compared, which
// checks order and count along with the fields.
struct Entry {
  u64 addr, size;
  u32 type;
  bool operator==(const Entry&) const = default;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of Entry;
// without it a mismatch would print as raw bytes.
void PrintTo(const Entry& e, std::ostream* os) {
  *os << std::hex << "{0x" << e.addr << ", 0x" << e.size << ", 0x" << e.type
      << "}";
}

// A test calls describe, runs the converter on bp and reads the result through entries. bp stores
// just the address of raw, so raw must stay untouched between describe and the conversion.
class E820Test : public MemoryTest {
 protected:
  // Lays `descriptors` out at `stride` and points efi_info of bp at them.
  void describe(const std::vector<efi_memory_desc_t>& descriptors,
                u32 stride = 48) {
    // Bytes of the stride past a descriptor keep 0x5a, so a walk that steps by the descriptor's
    // size instead of the stride reads junk, not zeroes.
    raw.assign(descriptors.size() * stride, 0x5a);
    // The copy is cut to the stride when that is smaller, as with the 32 used for refused input,
    // so it stays inside raw.
    for (size_t i = 0; i < descriptors.size(); ++i)
      std::memcpy(raw.data() + i * stride, &descriptors[i],
                  std::min<size_t>(stride, sizeof(efi_memory_desc_t)));
    const u64 address = hw::phys_addr(raw.data());
    // The address is split into 32-bit halves: 0x123456000 would give 0x23456000 here and 1 in
    // efi_memmap_hi.
    bp.efi_info.efi_memmap = u32(address);
    bp.efi_info.efi_memmap_hi = u32(address >> 32);
    bp.efi_info.efi_memdesc_size = stride;
    // A byte count, not a number of descriptors: four at a stride of 32 give 128.
    bp.efi_info.efi_memmap_size = u32(raw.size());
  }
  std::vector<Entry> entries() const {
    std::vector<Entry> out;
    for (unsigned i = 0; i < bp.e820_entries; ++i)
      out.push_back({bp.e820_table[i].addr, bp.e820_table[i].size,
                     bp.e820_table[i].type});
    return out;
  }

  boot_params bp{};
  std::vector<u8> raw;
};

TEST_P(E820Test, KindOfEveryMemoryType) {
  struct Case {
    u32 efi_type;
    u32 plain;     // without the specific-purpose attribute
    u32 specific;  // with it, soft-reserving on
  };
  const u32 soft = E820_TYPE_SOFT_RESERVED;
  const Case cases[] = {
      {EfiReservedMemoryType, 2, 2},      {EfiLoaderCode, 1, soft},
      {EfiLoaderData, 1, soft},           {EfiBootServicesCode, 1, soft},
      {EfiBootServicesData, 1, soft},     {EfiRuntimeServicesCode, 2, 2},
      {EfiRuntimeServicesData, 2, 2},     {EfiConventionalMemory, 1, soft},
      {EfiUnusableMemory, 5, 5},          {EfiACPIReclaimMemory, 3, 3},
      {EfiACPIMemoryNVS, 4, 4},           {EfiMemoryMappedIO, 2, 2},
      {EfiMemoryMappedIOPortSpace, 2, 2}, {EfiPalCode, 2, 2},
      {EfiPersistentMemory, 7, 7},        {EfiUnacceptedMemoryType, 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(efi_to_e820_kind(c.efi_type, EFI_MEMORY_WB), c.plain)
        << c.efi_type;
    EXPECT_EQ(efi_to_e820_kind(c.efi_type, EFI_MEMORY_WB | EFI_MEMORY_SP),
              c.specific)
        << c.efi_type;
  }
  // The option is global state, so it is set only after the loop that needs soft reservation on;
  // from here the attribute has to change nothing.
  stub_option_state.nosoftreserve = 1;
  for (const Case& c : cases)
    EXPECT_EQ(efi_to_e820_kind(c.efi_type, EFI_MEMORY_SP), c.plain)
        << c.efi_type;
}

TEST_P(E820Test, MergingSkippingAndSpecialMemory) {
  const u64 sp = EFI_MEMORY_SP;
  struct Case {
    const char* name;
    bool nosoftreserve;
    std::vector<efi_memory_desc_t> map;
    std::vector<Entry> expected;
  };
  // An entry grows when the next range starts right at its end and has the same type. In the
  // skipped-type case the last entry still ends at 0x110000 when EfiLoaderCode arrives, so the two
  // make 32 pages.
  const std::vector<Case> cases = {
      {"touching RAM merges",
       false,
       {desc(EfiConventionalMemory, 0x100000, 16),
        desc(EfiBootServicesData, 0x110000, 4)},
       {{0x100000, 20 * PAGE, 1}}},
      {"a one-page gap does not",
       false,
       {desc(EfiConventionalMemory, 0x100000, 16),
        desc(EfiBootServicesData, 0x111000, 4)},
       {{0x100000, 16 * PAGE, 1}, {0x111000, 4 * PAGE, 1}}},
      {"other kinds do not",
       false,
       {desc(EfiConventionalMemory, 0x100000, 16),
        desc(EfiACPIReclaimMemory, 0x110000, 4),
        desc(EfiACPIReclaimMemory, 0x114000, 4)},
       {{0x100000, 16 * PAGE, 1}, {0x110000, 8 * PAGE, 3}}},
      {"specific-purpose memory is soft-reserved",
       false,
       {desc(EfiConventionalMemory, 0x100000, 16),
        desc(EfiConventionalMemory, 0x110000, 16, sp)},
       {{0x100000, 16 * PAGE, 1}, {0x110000, 16 * PAGE, 0xefffffff}}},
      {"nosoftreserve: RAM that merges",
       true,
       {desc(EfiConventionalMemory, 0x100000, 16),
        desc(EfiConventionalMemory, 0x110000, 16, sp)},
       {{0x100000, 32 * PAGE, 1}}},
      {"unknown type skipped, neighbours compared past it",
       false,
       {desc(EfiConventionalMemory, 0x100000, 16),
        desc(0x70000000, 0x900000, 1), desc(EfiMaxMemoryType, 0xa00000, 1),
        desc(EfiLoaderCode, 0x110000, 16)},
       {{0x100000, 32 * PAGE, 1}}},
      {"unaccepted memory is RAM",
       false,
       {desc(EfiConventionalMemory, 0x100000, 16),
        desc(EfiUnacceptedMemoryType, 0x110000, 0x100)},
       {{0x100000, 0x110 * PAGE, 1}}},
  };
  for (const Case& c : cases) {
    reset_neighbours();
    stub_option_state.nosoftreserve = c.nosoftreserve;
    // Clears the entry count and chain of the case before, and efi_info with them, so describe has
    // to come after it.
    bp = {};
    describe(c.map);
    ASSERT_EQ(convert_memory_map_to_e820(&bp, nullptr, 0), EFI_SUCCESS)
        << c.name;
    EXPECT_EQ(entries(), c.expected) << c.name;
    EXPECT_EQ(bp.hdr.setup_data, 0u) << c.name;
  }
  // The last case recorded its unaccepted range.
  EXPECT_EQ(neighbours().unaccepted,
            (std::vector<std::pair<u64, u64>>{{0x110000, 0x210000}}));
}

TEST_P(E820Test, EntriesBeyondTheTableGoToTheExtension) {
  // 130 entries that do not merge, after a record already in the chain.
  const auto map130 = separate_pages(130, 0x100000);
  describe(map130);
  setup_data first{};
  first.type = SETUP_KIND_PCI_ROM;
  bp.hdr.setup_data = hw::phys_addr(&first);
  // Sized by the surplus over 96 descriptors: 34 * 20 + 16 = 696 bytes, though just two entries,
  // 56 bytes with the header, end up in it.
  const u32 room = (130 - 96) * 20 + 16;
  // Filled with 0xcc so that the zero next and the length checked below must have been written by
  // the converter.
  std::vector<u8> buffer(room, 0xcc);
  auto* extension = reinterpret_cast<setup_data*>(buffer.data());

  ASSERT_EQ(convert_memory_map_to_e820(&bp, extension, room), EFI_SUCCESS);
  EXPECT_EQ(bp.e820_entries, 128u);
  EXPECT_EQ(bp.e820_table[127].addr, map130[127].phys_addr);
  EXPECT_EQ(first.next, hw::phys_addr(extension));
  EXPECT_EQ(extension->next, 0u);
  EXPECT_EQ(extension->type, SETUP_KIND_E820_EXTRA);
  // The length covers the payload alone: two entries of 20 bytes, without the 16-byte header.
  ASSERT_EQ(extension->len, 40u);
  boot_e820_entry tail[2];
  std::memcpy(tail, setup_data_payload(extension), sizeof tail);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(tail[i].addr, map130[128 + i].phys_addr);
    EXPECT_EQ(tail[i].size, PAGE);
    EXPECT_EQ(tail[i].type, u32{E820_TYPE_RAM});
  }
}

TEST_P(E820Test, RoomForTheExtension) {
  struct Case {
    const char* name;
    size_t descriptors;
    bool extension;
    u32 room;
    efi_status_t expected;
  };
  const Case cases[] = {
      {"128 entries need none", 128, false, 0, EFI_SUCCESS},
      {"the 129th needs one", 129, false, 0, EFI_BUFFER_TOO_SMALL},
      // At the 129th of 130 descriptors: room for two entries and the header.
      {"room for what is left", 130, true, 2 * 20 + 16, EFI_SUCCESS},
      {"one byte short", 130, true, 2 * 20 + 15, EFI_BUFFER_TOO_SMALL},
  };
  for (const Case& c : cases) {
    bp = {};
    describe(separate_pages(c.descriptors, 0x100000));
    // Holds 16 bytes more than the converter is told of, so the room argument and not the buffer
    // decides the outcome.
    std::vector<u8> buffer(c.room + 16);
    auto* extension =
        c.extension ? reinterpret_cast<setup_data*>(buffer.data()) : nullptr;
    EXPECT_EQ(convert_memory_map_to_e820(&bp, extension, c.room), c.expected)
        << c.name;
    if (c.expected == EFI_SUCCESS) {
      EXPECT_EQ(bp.e820_entries, 128u) << c.name;
      EXPECT_EQ(bp.hdr.setup_data != 0, c.extension) << c.name;
    }
  }
}

// What the converter reads of efi_info must be usable: a stride below the
// descriptor's size, and a setup_data chain that never ends, are refused.
TEST_P(E820Test, UnusableInputIsRefused) {
  describe(separate_pages(4), 32);
  EXPECT_EQ(convert_memory_map_to_e820(&bp, nullptr, 0), EFI_INVALID_PARAMETER);
  // efi_memmap_size is still 128, so a zero stride would mean a division by zero or a walk that
  // never moves on.
  bp.efi_info.efi_memdesc_size = 0;
  EXPECT_EQ(convert_memory_map_to_e820(&bp, nullptr, 0), EFI_INVALID_PARAMETER);

  bp = {};
  // It takes more than 128 entries to need an extension, and so to have the chain followed to its
  // end.
  describe(separate_pages(130, 0x100000));
  setup_data loop{};
  loop.next = hw::phys_addr(&loop);
  bp.hdr.setup_data = loop.next;
  std::vector<u8> buffer(4096);
  EXPECT_EQ(convert_memory_map_to_e820(
                &bp, reinterpret_cast<setup_data*>(buffer.data()), 4096),
            EFI_INVALID_PARAMETER);
  // The refused extension has not been linked into the chain.
  EXPECT_EQ(loop.next, hw::phys_addr(&loop));
}

UEFI_FAKE_BOTH_WIDTHS(E820Test);

}  // namespace
