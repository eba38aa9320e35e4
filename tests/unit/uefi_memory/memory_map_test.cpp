// The memory-map snapshot, page allocation below a limit, the lookup of a
// configuration table and the wait for a key.
#include <gtest/gtest.h>

#include <vector>

#include "config_table_lookup.h"
#include "efi/boot_services.h"
#include "firmware_services.h"
#include "keystroke_wait.h"
#include "memory_fixture.h"
#include "memory_map_snapshot.h"
#include "page_allocation.h"

namespace {

using namespace uefi_memory_test;
using uefi_fake::Allocation;

class SnapshotTest : public MemoryTest {};

TEST_P(SnapshotTest, InstalledOrPrivateWithSpareRoom) {
  map = separate_pages(5);
  script_map();
  for (const bool install : {false, true}) {
    memory_map_snapshot* snap = nullptr;
    ASSERT_EQ(snapshot_memory_map(&snap, install), EFI_SUCCESS) << install;
    const Allocation* record = fw().allocation_at(hw::phys_addr(snap));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->memory_type,
              install ? EfiACPIReclaimMemory : EfiLoaderData);
    EXPECT_EQ(record->size, 40 + 5 * 48 + 32 * 48);
    EXPECT_EQ(snap->capacity, 5 * 48 + 32 * 48);
    EXPECT_EQ(snap->MemoryMapSize, 5u * 48);
    EXPECT_EQ(snap->DescriptorSize, 48u);
    EXPECT_EQ(snap->DescriptorVersion, EFI_MEMORY_DESCRIPTOR_VERSION);
    EXPECT_EQ(snap->MapKey, fw().map_key());
    EXPECT_EQ(snap->descriptor(4)->phys_addr, map[4].phys_addr);
    EXPECT_EQ(fw().table(MEMORY_MAP_SNAPSHOT_TABLE_GUID),
              install ? snap : nullptr);
    if (!install) efi_free_pool(snap);
  }
}

// Every failure leaves nothing allocated or installed (the ledger checks at
// the end of the test) and *out untouched.
TEST_P(SnapshotTest, FailuresLeaveNothingBehind) {
  struct Case {
    const char* name;
    bool install;
    void (*arrange)(uefi_fake::Firmware&);
    efi_status_t expected;
  };
  const Case cases[] = {
      {"sizing call succeeds", false,
       [](uefi_fake::Firmware& fw) {
         fw.services.GetMemoryMap = [](u64* size, efi_memory_desc_t*, u64* key,
                                       u64* dsize, u32* version) {
           *size = 0;
           *key = 1;
           *dsize = 48;
           *version = 1;
           return EFI_SUCCESS;
         };
       },
       EFI_LOAD_ERROR},
      {"sizing call fails", true,
       [](uefi_fake::Firmware& fw) {
         fail_call(fw.services.GetMemoryMap, 1, EFI_DEVICE_ERROR);
       },
       EFI_LOAD_ERROR},
      {"pool", true,
       [](uefi_fake::Firmware& fw) {
         fail_call(fw.services.AllocatePool, 1, EFI_OUT_OF_RESOURCES);
       },
       EFI_OUT_OF_RESOURCES},
      {"install", true,
       [](uefi_fake::Firmware& fw) {
         fail_call(fw.services.InstallConfigurationTable, 1,
                   EFI_OUT_OF_RESOURCES);
       },
       EFI_OUT_OF_RESOURCES},
      {"map, private", false,
       [](uefi_fake::Firmware& fw) {
         fail_call(fw.services.GetMemoryMap, 2, EFI_DEVICE_ERROR);
       },
       EFI_DEVICE_ERROR},
      {"map, installed", true,
       [](uefi_fake::Firmware& fw) {
         fail_call(fw.services.GetMemoryMap, 2, EFI_DEVICE_ERROR);
       },
       EFI_DEVICE_ERROR},
  };
  for (const Case& c : cases) {
    start({});
    c.arrange(fw());
    memory_map_snapshot* snap = nullptr;
    EXPECT_EQ(snapshot_memory_map(&snap, c.install), c.expected) << c.name;
    EXPECT_EQ(snap, nullptr) << c.name;
    EXPECT_EQ(fw().table(MEMORY_MAP_SNAPSHOT_TABLE_GUID), nullptr) << c.name;
    EXPECT_TRUE(fw().live_allocations().empty()) << c.name;
  }
}

// A stride below the descriptor's size would be a divisor and a step that
// walks descriptors over each other: refused, as a map that cannot be used.
TEST_P(SnapshotTest, StrideBelowDescriptorSizeIsRefused) {
  map = separate_pages(3);
  for (const u64 stride : {u64{0}, u64{32}, u64{39}}) {
    script_map(stride);
    for (const bool install : {false, true}) {
      memory_map_snapshot* snap = nullptr;
      EXPECT_EQ(snapshot_memory_map(&snap, install), EFI_LOAD_ERROR) << stride;
      EXPECT_EQ(fw().table(MEMORY_MAP_SNAPSHOT_TABLE_GUID), nullptr);
      EXPECT_TRUE(fw().live_allocations().empty()) << stride;
    }
  }
  script_map(40);
  memory_map_snapshot* snap = nullptr;
  ASSERT_EQ(snapshot_memory_map(&snap, false), EFI_SUCCESS);
  efi_free_pool(snap);
}

UEFI_FAKE_BOTH_WIDTHS(SnapshotTest);

class PageAllocationTest : public MemoryTest {};

TEST_P(PageAllocationTest, PagesAndHighestAddressAsked) {
  struct Case {
    u64 size;
    u64 limit;
    u64 pages;
    u64 top64, top32;  // highest address asked for on each width
  };
  const Case cases[] = {
      {5000, ~0ull, 2, ~0ull, 0xffffffff},
      {4096, ~0ull, 1, ~0ull, 0xffffffff},
      {1, 0x7fffffff, 1, 0x7fffffff, 0x7fffffff},
      {8192, 0x12345, 2, 0x11fff, 0x11fff},
      {1, 0x1ffffffffull, 1, 0x1ffffffffull, 0xffffffff},
      {1, 0x100000fffull, 1, 0x100000fffull, 0xffffffff},
      {1, 0xfff, 1, 0xfff, 0xfff},
  };
  for (const Case& c : cases) {
    std::vector<u64> asked;
    fw().services.AllocatePages = [&](u32 type, u32 memory_type, u64 pages,
                                      u64* address) -> efi_status_t {
      EXPECT_EQ(type, AllocateMaxAddress);
      EXPECT_EQ(memory_type, EfiLoaderData);
      EXPECT_EQ(pages, c.pages);
      asked.push_back(*address);
      *address = 0x200000;
      return EFI_SUCCESS;
    };
    u64 start = 0;
    ASSERT_EQ(alloc_pages_below(c.size, &start, c.limit), EFI_SUCCESS);
    EXPECT_EQ(start, 0x200000u);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], is64() ? c.top64 : c.top32) << c.size << " " << c.limit;
  }
}

TEST_P(PageAllocationTest, AllocationAndReleaseThroughTheFirmware) {
  u64 start = 0;
  ASSERT_EQ(alloc_pages_below(5000, &start, 0x18000000), EFI_SUCCESS);
  const Allocation* a = fw().allocation_at(start);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->address, start);
  EXPECT_EQ(a->pages, 2u);
  EXPECT_EQ(a->memory_type, EfiLoaderData);
  EXPECT_LE(start + 2 * 4096 - 1, 0x18000000u);

  const size_t before = fw().calls().size();
  release_page_span(0, start);
  EXPECT_TRUE(calls_since(before).empty());
  release_page_span(5000, start);
  EXPECT_EQ(fw().allocation_at(start), nullptr);

  // A failed allocation leaves the address alone (the fake scribbles).
  u64 untouched = 0x1234;
  EXPECT_EQ(alloc_pages_below(1ull << 40, &untouched, ~0ull),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(untouched, 0x1234u);
  // Below the end of the first page there is no page at all: nothing is
  // asked (the rounding would otherwise wrap to "anywhere").
  const size_t calls = fw().calls().size();
  for (const u64 limit : {u64{0}, u64{0x800}, u64{0xffe}}) {
    EXPECT_EQ(alloc_pages_below(1, &untouched, limit), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(untouched, 0x1234u);
  }
  EXPECT_TRUE(calls_since(calls).empty());
}

UEFI_FAKE_BOTH_WIDTHS(PageAllocationTest);

class ConfigTableTest : public MemoryTest {};

TEST_P(ConfigTableTest, FirstEntryWithAllSixteenBytes) {
  const efi_guid_t guid = {
      0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
  efi_guid_t near = guid;
  near.data4[7] = 9;
  const efi_guid_t other = {0x99, 0, 0, {}};
  void* a = fw().firmware_alloc(16);
  void* b = fw().firmware_alloc(16);
  void* c = fw().firmware_alloc(16);
  EXPECT_EQ(find_config_table_by_guid(guid), nullptr);
  fw().install_table(near, a);
  EXPECT_EQ(find_config_table_by_guid(guid), nullptr);
  fw().install_table(guid, b);
  fw().install_table(other, c);
  // The fake keeps one entry per GUID: the firmware's array gets a second
  // entry of `guid` written directly, and the count a high half that a
  // 32-bit reading drops.
  efi_width_dispatch([&](auto w) {
    using W = decltype(w);
    auto* st = efi_systab<W>();
    efi_get(st->ConfigurationTable)[2].vendor_guid = guid;
    if constexpr (W::is64) st->NumberOfTableEntries |= 1ull << 32;
    return 0;
  });
  EXPECT_EQ(find_config_table_by_guid(guid), b);
  EXPECT_EQ(find_config_table_by_guid(near), a);
  EXPECT_EQ(find_config_table_by_guid(other), nullptr);
}

UEFI_FAKE_BOTH_WIDTHS(ConfigTableTest);

class KeystrokeTest : public MemoryTest {};

TEST_P(KeystrokeTest, KeyTimeoutAndMissingInput) {
  constexpr u64 ten_seconds = 10'000'000;
  efi_input_key_t key{};

  // The key comes first: it is read, the timer closed (the ledger checks).
  fw().queue_key({0, u'x'}, 5'000'000);
  EXPECT_EQ(await_keystroke_or_timeout(ten_seconds, &key), EFI_SUCCESS);
  EXPECT_EQ(key.unicode_char, u'x');
  EXPECT_EQ(fw().live_events(), 0u);
  EXPECT_EQ(fw().now(), 5'000'000u);

  // The timer fires first, after the time asked for in 100 ns units.
  const u64 start = fw().now();
  EXPECT_EQ(await_keystroke_or_timeout(ten_seconds, &key), EFI_TIMEOUT);
  EXPECT_EQ(fw().now() - start, ten_seconds * 10);
  EXPECT_EQ(fw().live_events(), 0u);

  // Failing services: their status, the timer closed when it exists.
  fail_call(fw().services.SetTimer, 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(await_keystroke_or_timeout(1, &key), EFI_DEVICE_ERROR);
  fail_call(fw().services.WaitForEvent, 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(await_keystroke_or_timeout(1, &key), EFI_DEVICE_ERROR);
  fail_call(fw().services.CreateEvent, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(await_keystroke_or_timeout(1, &key), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw().live_events(), 0u);

  // No console input: at once, without a call.
  fw().remove_con_in();
  const size_t before = fw().calls().size();
  EXPECT_EQ(await_keystroke_or_timeout(ten_seconds, &key), EFI_UNSUPPORTED);
  EXPECT_TRUE(calls_since(before).empty());
}

UEFI_FAKE_BOTH_WIDTHS(KeystrokeTest);

}  // namespace
