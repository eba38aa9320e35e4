// create_unaccepted_bitmap_table under the fake firmware of both widths:
// the table's geometry from the memory map, a firmware table taken as it
// is, and every failure leaving no table in use behind.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "accept_range_double.h"
#include "firmware_test.h"
#include "memory_map_snapshot.h"
#include "unaccepted_bitmap.h"
#include "unaccepted_memory.h"

namespace {

using uefi_fake::FirmwareTest;

constexpr u64 M = 1ull << 20;
constexpr u64 G4 = 4096 * M;

struct Desc {
  u32 type;
  u64 start;
  u64 bytes;
};

// A snapshot with descriptors 48 bytes apart, as firmware reports them.
struct Snapshot {
  // One zeroed buffer holds the snapshot header and, right behind it, the descriptor slots.
  explicit Snapshot(const std::vector<Desc>& descs)
      : bytes(sizeof(memory_map_snapshot) + 48 * descs.size()) {
    auto* map = get();
    map->MemoryMapSize = 48 * descs.size();
    map->DescriptorSize = 48;
    map->DescriptorVersion = 1;
    map->capacity = map->MemoryMapSize;
    for (size_t i = 0; i < descs.size(); ++i) {
      efi_memory_desc_t d = {};
      d.type = descs[i].type;
      d.phys_addr = descs[i].start;
      // Descriptors count 4 KiB pages, so 8 MiB becomes 2048.
      d.num_pages = descs[i].bytes / 4096;
      // The structure is shorter than its 48-byte slot, and the rest stays zero. Code that stepped
      // by the structure's size instead of DescriptorSize would misread everything after the first
      // descriptor.
      std::memcpy(bytes.data() + sizeof(memory_map_snapshot) + 48 * i, &d,
                  sizeof d);
    }
  }
  memory_map_snapshot* get() {
    return reinterpret_cast<memory_map_snapshot*>(bytes.data());
  }
  u32 count() const {
    return static_cast<u32>((bytes.size() - sizeof(memory_map_snapshot)) / 48);
  }
  std::vector<u8> bytes;
};

class UnacceptedTable : public FirmwareTest {
 protected:
  // The global may point into the fake firmware's memory, so it is cleared before the base class
  // tears down.
  void TearDown() override {
    unaccepted_bitmap_table = nullptr;
    FirmwareTest::TearDown();
  }
  // The snapshot lives only for this call; tests look at the result through
  // unaccepted_bitmap_table and the firmware's configuration tables.
  efi_status_t create(const std::vector<Desc>& descs) {
    Snapshot map(descs);
    return create_unaccepted_bitmap_table(map.count(), map.get());
  }
};

// Neither descriptor is of the unaccepted type, so the call succeeds without allocating or
// installing anything.
TEST_P(UnacceptedTable, NoUnacceptedMemoryNoTable) {
  EXPECT_EQ(create({{EfiConventionalMemory, G4, 64 * M},
                    {EfiLoaderData, 0x100000, 4 * M}}),
            EFI_SUCCESS);
  EXPECT_EQ(unaccepted_bitmap_table, nullptr);
  EXPECT_EQ(fw().table(UNACCEPTED_BITMAP_TABLE_GUID), nullptr);
  EXPECT_TRUE(fw().live_allocations().empty());
}

TEST_P(UnacceptedTable, GeometryFromTheUnacceptedDescriptors) {
  struct Case {
    const char* what;
    std::vector<Desc> descs;
    u64 base;
    u64 size;
  };
  // One bitmap byte covers eight 2 MiB units, or 16 MiB, and a started byte counts whole: 18 MiB
  // need two. In the last case the lowest start, G4 + 3 MiB, rounds down to G4 + 2 MiB and the
  // highest end is G4 + 42 MiB; the 40 MiB between them take 2.5 bytes, so 3. The descriptors are
  // out of address order on purpose of the case: the first unaccepted one is not the lowest.
  const std::vector<Case> cases = {
      {"8 MiB take one byte", {{EfiUnacceptedMemoryType, G4, 8 * M}}, G4, 1},
      {"18 MiB take two", {{EfiUnacceptedMemoryType, G4, 18 * M}}, G4, 2},
      {"lowest start rounded down, highest end, other types ignored",
       {{EfiConventionalMemory, 0x100000, 8 * M},
        {EfiUnacceptedMemoryType, G4 + 40 * M, 2 * M},
        {EfiUnacceptedMemoryType, G4 + 3 * M, 1 * M},
        {EfiConventionalMemory, G4 + 128 * M, 8 * M}},
       G4 + 2 * M,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh firmware per case; otherwise the table installed by the case before would be found
    // and taken over as the firmware's own.
    start(uefi_fake::Firmware::Options{});
    ASSERT_EQ(create(c.descs), EFI_SUCCESS);
    efi_unaccepted_memory* t = unaccepted_bitmap_table;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(fw().table(UNACCEPTED_BITMAP_TABLE_GUID), t);
    EXPECT_EQ(u32{t->version}, 1u);
    EXPECT_EQ(u64{t->unit_size}, 2 * M);
    EXPECT_EQ(u64{t->phys_base}, c.base);
    EXPECT_EQ(u64{t->size}, c.size);
    const u8* bits = reinterpret_cast<const u8*>(unaccepted_bitmap_words(t));
    // Creating the table marks no unit, even for the descriptors that shaped it; marking is left
    // to record_unaccepted_range.
    for (u64 i = 0; i < c.size; ++i) EXPECT_EQ(bits[i], 0) << i;
    const uefi_fake::Allocation* pool = fw().allocation_at(hw::phys_addr(t));
    ASSERT_NE(pool, nullptr);
    // Memory of this type is kept after boot services end, until the operating system reclaims it,
    // so the table can be handed on.
    EXPECT_EQ(pool->memory_type, EfiACPIReclaimMemory);
  }
}

TEST_P(UnacceptedTable, AFirmwareTableOfVersionOneIsUsedWithItsUnit) {
  // 24 bytes of header and one 8-byte bitmap word. The size of 1 covers only 32 MiB while the map
  // below reports 64 MiB, so a table rebuilt or resized from the map would be noticed.
  auto* table = static_cast<efi_unaccepted_memory*>(fw().firmware_alloc(32));
  *table = {1, static_cast<u32>(4 * M), G4, 1};
  fw().install_table(UNACCEPTED_BITMAP_TABLE_GUID, table);
  EXPECT_EQ(create({{EfiUnacceptedMemoryType, G4, 64 * M}}), EFI_SUCCESS);
  EXPECT_EQ(unaccepted_bitmap_table, table);
  EXPECT_TRUE(fw().live_allocations().empty());

  accepted_ranges().clear();
  // The 16 MiB range is aligned to 4 MiB and inside the coverage, so nothing is accepted at once:
  // 8 / 4 = 2 is the first unit and 24 / 4 = 6 the end, which is not included.
  record_unaccepted_range(G4 + 8 * M, G4 + 24 * M);
  EXPECT_TRUE(accepted_ranges().empty());
  EXPECT_EQ(unaccepted_bitmap_words(table)[0], 0x3cu);  // units 2 to 5 of 4 MiB
}

TEST_P(UnacceptedTable, FailuresLeaveNoTableInUse) {
  struct Case {
    const char* what;
    u32 firmware_version;  // 0: no firmware table
    efi_status_t allocate;
    efi_status_t install;
    efi_status_t result;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a firmware table of another version", 2, EFI_SUCCESS, EFI_SUCCESS,
       EFI_UNSUPPORTED,
       "EFI stub: ERROR: Unknown version of unaccepted memory table\r\n"},
      {"no pool", 0, EFI_OUT_OF_RESOURCES, EFI_SUCCESS, EFI_OUT_OF_RESOURCES,
       "EFI stub: ERROR: Failed to allocate unaccepted memory config "
       "table\r\n"},
      {"the table does not install", 0, EFI_SUCCESS, EFI_OUT_OF_RESOURCES,
       EFI_OUT_OF_RESOURCES,
       "EFI stub: ERROR: Failed to install unaccepted memory config "
       "table!\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(uefi_fake::Firmware::Options{});
    if (c.firmware_version) {
      auto* table =
          static_cast<efi_unaccepted_memory*>(fw().firmware_alloc(32));
      *table = {c.firmware_version, static_cast<u32>(2 * M), G4, 1};
      fw().install_table(UNACCEPTED_BITMAP_TABLE_GUID, table);
    }
    auto allocate = fw().services.AllocatePool;
    // Fails only when the case asks for it. In the install case the real service must still run,
    // so that there is a pool whose release the last check can see.
    fw().services.AllocatePool = [&](u32 type, u64 size, void** out) {
      if (c.allocate != EFI_SUCCESS) return c.allocate;
      return allocate(type, size, out);
    };
    auto install = fw().services.InstallConfigurationTable;
    fw().services.InstallConfigurationTable = [&](const efi_guid_t* g,
                                                  void* t) {
      if (c.install != EFI_SUCCESS) return c.install;
      return install(g, t);
    };
    // A non-null marker that is not a real table: finding null afterwards proves that the failing
    // call cleared the pointer, not that it was null all along.
    unaccepted_bitmap_table = reinterpret_cast<efi_unaccepted_memory*>(8);
    EXPECT_EQ(create({{EfiUnacceptedMemoryType, G4, 8 * M}}), c.result);
    EXPECT_EQ(unaccepted_bitmap_table, nullptr);
    EXPECT_EQ(fw().console_text(), c.message);
    // A table that did not install was given back.
    EXPECT_TRUE(fw().live_allocations().empty());
  }
}

// The TEST_P bodies above run only through an instantiation like this one.
UEFI_FAKE_BOTH_WIDTHS(UnacceptedTable);

}  // namespace
