// Random placement of the kernel buffer: which descriptors offer places,
// how many, which one a random value picks (against an oracle that lists
// every place), and the firmware's random bytes.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "efi/rng.h"
#include "memory_fixture.h"
#include "random_placement.h"
#include "stub_option_state.h"

namespace {

using namespace uefi_memory_test;

constexpr u64 MiB = 1ull << 20;
constexpr u64 GiB = 1ull << 30;
constexpr u64 ALIGN = 2 * MiB;
constexpr u64 MR = EFI_MEMORY_MORE_RELIABLE, SP = EFI_MEMORY_SP,
              HOTPLUG = EFI_MEMORY_HOT_PLUGGABLE;

// The division drops a partial page, so callers pass whole multiples of 4096.
efi_memory_desc_t conv(u64 phys, u64 bytes, u64 attribute = 0) {
  return desc(EfiConventionalMemory, phys, bytes / 4096, attribute);
}

class RandomSlotTest : public MemoryTest {
 protected:
  // The base set-up has to come first, as it provides the firmware whose services are replaced
  // here. The scripted GetMemoryMap reads `map` at each call, so a test fills it in afterwards.
  void SetUp() override {
    MemoryTest::SetUp();
    script_map();
    // AllocateAddress is answered here: the scripted map is not the arena.
    fw().services.AllocatePages = [this](u32 type, u32 memory_type, u64 pages,
                                         u64* address) -> efi_status_t {
      EXPECT_EQ(type, AllocateAddress);
      // Logged before the failure is decided, so a refused request still counts and a retry would
      // be seen.
      asked.push_back({*address, pages, memory_type});
      if (allocate_fails) return EFI_NOT_FOUND;
      return EFI_SUCCESS;
    };
  }
  // Runs the allocation; the address, or 0 on failure (with the status).
  u64 place(u64 size, u64 random, u64 min = 16 * MiB, u64 max = ~0ull,
            efi_status_t* status_out = nullptr, u64 align = ALIGN) {
    // The log holds one run only, which lets the checks below demand exactly one request.
    asked.clear();
    u64 address = 0;
    const efi_status_t status = alloc_at_random_slot(
        size, align, &address, random, EfiLoaderCode, min, max);
    if (status_out) *status_out = status;
    // A failure must leave the caller's address alone, here the initial 0. That is why 0 can stand
    // for "no place" in the return value.
    if (status != EFI_SUCCESS) {
      EXPECT_EQ(address, 0u);
      return 0;
    }
    EXPECT_EQ(asked.size(), 1u);
    if (asked.empty()) return 0;
    EXPECT_EQ(asked[0].address, address);
    // A partial page counts as a whole one: 4097 bytes ask for 2 pages.
    EXPECT_EQ(asked[0].pages, (size + 4095) / 4096);
    EXPECT_EQ(asked[0].memory_type, EfiLoaderCode);
    return address;
  }

  struct Asked {
    u64 address, pages;
    u32 memory_type;
  };
  std::vector<Asked> asked;
  bool allocate_fails = false;
};

TEST_P(RandomSlotTest, WhichPlacesCount) {
  // Twice ALIGN, so neighbouring places overlap: an 8 MiB range offers three starts, at 0, 2 and 4
  // MiB.
  const u64 size = 4 * MiB;
  struct Case {
    const char* name;
    std::vector<efi_memory_desc_t> map;
    bool nosoftreserve;
    u64 random;
    u64 max;
    u64 expected;  // 0: no place
  };
  // In the second row the range ends at 68 MiB + 8 KiB, but the first aligned start is 66 MiB and
  // would need memory up to 70 MiB. In the third, 300 MiB + 4 KiB rounds up to 302 MiB, and the
  // lower range at 100 MiB is not preferred because map order decides. With the 32-bit bound, the
  // last buffer ends exactly at 0xffffffff.
  const std::vector<Case> cases = {
      {"exactly the size, aligned: one place",
       {conv(64 * MiB, size)},
       false,
       0xffffffff,
       ~0ull,
       64 * MiB},
      {"4 KiB past alignment and 4 KiB longer: none",
       {conv(64 * MiB + 4096, size + 4096)},
       false,
       0,
       ~0ull,
       0},
      {"random 0: first place of the first usable descriptor in map order",
       {desc(EfiBootServicesData, 32 * MiB, 4096),
        conv(512 * MiB + 4096, 64 * MiB, HOTPLUG),
        conv(300 * MiB + 4096, 64 * MiB), conv(100 * MiB, 64 * MiB)},
       false,
       0,
       ~0ull,
       302 * MiB},
      {"below min_address only the part above it",
       {conv(0, 20 * MiB + size)},
       false,
       0,
       ~0ull,
       16 * MiB},
      {"mirrored memory only, when there is any",
       {conv(1 * GiB, 2 * GiB), conv(4 * GiB, 8 * MiB, MR)},
       false,
       0,
       ~0ull,
       4 * GiB},
      {"mirrored: the last mirrored place",
       {conv(1 * GiB, 2 * GiB), conv(4 * GiB, 8 * MiB, MR)},
       false,
       0xffffffff,
       ~0ull,
       4 * GiB + 4 * MiB},
      {"32-bit bound: whole buffers below 4 GiB",
       {conv(3 * GiB, 2 * GiB)},
       false,
       0xffffffff,
       0xffffffff,
       4 * GiB - size},
      {"specific-purpose memory kept out",
       {conv(64 * MiB, 64 * MiB, SP)},
       false,
       0,
       ~0ull,
       0},
      {"specific-purpose memory with nosoftreserve",
       {conv(64 * MiB, 64 * MiB, SP)},
       true,
       0,
       ~0ull,
       64 * MiB},
      {"hot-pluggable memory never",
       {conv(64 * MiB, 64 * MiB, HOTPLUG)},
       true,
       0,
       ~0ull,
       0},
      {"empty and wrapping descriptors offer nothing",
       {desc(EfiConventionalMemory, 0, 0),
        desc(EfiConventionalMemory, ~0ull - 0xfff, 1 << 20)},
       false,
       0,
       ~0ull,
       0},
  };
  for (const Case& c : cases) {
    map = c.map;
    stub_option_state.nosoftreserve = c.nosoftreserve;
    efi_status_t status = EFI_SUCCESS;
    EXPECT_EQ(place(size, c.random, 16 * MiB, c.max, &status), c.expected)
        << c.name;
    // Having no place is reported before the firmware is asked for any address.
    if (!c.expected) {
      EXPECT_EQ(status, EFI_OUT_OF_RESOURCES) << c.name;
      EXPECT_TRUE(asked.empty()) << c.name;
    }
  }
}

// Every (descriptor, aligned start) where the whole buffer fits, in map
// order, worked out by stepping through the addresses.
// Every aligned start where the whole buffer fits, descriptor by
// descriptor in map order, found by stepping through the addresses; when
// mirrored memory offers any place, only its places.
std::vector<u64> oracle_places(const std::vector<efi_memory_desc_t>& map,
                               u64 size, u64 min, u64 max) {
  std::vector<u64> all, mirrored;
  for (const auto& d : map) {
    if (d.type != EfiConventionalMemory || (d.attribute & (SP | HOTPLUG)))
      continue;
    const u64 end = d.phys_addr + d.num_pages * 4096;  // exclusive
    // Starts at the aligned address at or below the descriptor, so each step stays aligned; the
    // test below throws out a first step that lies before the descriptor.
    for (u64 a = d.phys_addr - d.phys_addr % ALIGN; a < end; a += ALIGN) {
      // `end` is exclusive but `max` is inclusive, hence the - 1: a 4 MiB buffer at 4 GiB - 4 MiB
      // has its last byte at 0xffffffff and still fits under that limit.
      if (a < d.phys_addr || a < min || a + size > end || a + size - 1 > max)
        continue;
      all.push_back(a);
      if (d.attribute & MR) mirrored.push_back(a);
    }
  }
  // One mirrored place is enough to rule out all the ordinary ones.
  return mirrored.empty() ? all : mirrored;
}

TEST_P(RandomSlotTest, RandomValueSpreadsOverEveryPlace) {
  // The fixed seed makes each run draw the same maps, so a failing round can be repeated.
  std::mt19937_64 rng(19);
  for (int round = 0; round < 40; ++round) {
    std::vector<efi_memory_desc_t> m;
    const int count = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < count; ++i) {
      // Multiples of 64 KiB below 128 MiB, moved up by 0, 1 or 2 GiB. Many starts are therefore
      // not 2 MiB aligned, and descriptors may overlap, in which case an address counts once for
      // each.
      const u64 phys = (rng() % 2048) * 4096 * 16 + (rng() % 3) * GiB;
      const u64 pages = 1 + rng() % 20000;
      const u32 type = rng() % 5 ? EfiConventionalMemory : EfiLoaderData;
      const u64 attribute =
          rng() % 8 == 0 ? MR : (rng() % 9 == 0 ? HOTPLUG : 0);
      m.push_back(desc(type, phys, pages, attribute));
    }
    // Between 1 byte and 3000 pages, mostly not a whole number of pages.
    const u64 size = (1 + rng() % 3000) * 4096 - rng() % 4096;
    const u64 max = rng() % 2 ? ~0ull : 0xffffffffull;
    // The oracle gets the size rounded up to pages, since the buffer takes whole pages: 4097 bytes
    // must fit as 8192.
    const auto places =
        oracle_places(m, (size + 4095) & ~4095ull, 16 * MiB, max);
    map = m;
    // Both ends of the 32-bit range, a random value within it, and a full 64-bit one whose high
    // half must make no difference.
    for (const u64 random :
         {u64{0}, u64{0xffffffff}, rng() & 0xffffffff, rng()}) {
      efi_status_t status = EFI_SUCCESS;
      const u64 got = place(size, random, 16 * MiB, max, &status);
      if (places.empty()) {
        EXPECT_EQ(status, EFI_OUT_OF_RESOURCES) << round;
        continue;
      }
      // Scales the low 32 bits to an index below the count without a division. With 3 places, 0
      // gives 0, 0x80000000 gives 1 and 0xffffffff gives 2, so the index cannot run past the end.
      const u64 index = (u64(u32(random)) * places.size()) >> 32;
      EXPECT_EQ(got, places[index])
          << "round " << round << " random " << random;
    }
  }
}

TEST_P(RandomSlotTest, FailuresAndSmallAlignment) {
  // An alignment below a page is raised to a page; min 0 means the
  // alignment.
  map = {conv(0, 1 * MiB)};
  // Address 0 is free in this map but not offered, because the minimum of 0 became 4096.
  EXPECT_EQ(place(4096, 0, 0, ~0ull, nullptr, 16), 4096u);
  // 255 places remain, from 0x1000 to 0xff000, and the largest random value takes the last.
  EXPECT_EQ(place(4096, 0xffffffff, 0, ~0ull, nullptr, 1), 1 * MiB - 4096);

  // A failing allocation is not retried elsewhere; its status comes back.
  map = {conv(64 * MiB, 64 * MiB), conv(256 * MiB, 64 * MiB)};
  allocate_fails = true;
  efi_status_t status = EFI_SUCCESS;
  EXPECT_EQ(place(4 * MiB, 0, 16 * MiB, ~0ull, &status), 0u);
  EXPECT_EQ(status, EFI_NOT_FOUND);
  // The second descriptor offers places too, yet only one address was asked for.
  EXPECT_EQ(asked.size(), 1u);

  // The snapshot's own failure.
  allocate_fails = false;
  // The first pool allocation is the one for the snapshot, so the run ends before any place is
  // chosen.
  fail_call(fw().services.AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(place(4 * MiB, 0, 16 * MiB, ~0ull, &status), 0u);
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(asked.empty());
  // In every case the snapshot was freed: the ledger checks at the end.
}

UEFI_FAKE_BOTH_WIDTHS(RandomSlotTest);

class FirmwareRngTest : public MemoryTest {};

TEST_P(FirmwareRngTest, BytesFromTheDefaultAlgorithm) {
  u8 buffer[8] = {};
  // With no protocol installed the buffer must stay untouched.
  EXPECT_EQ(firmware_rng_bytes(sizeof buffer, buffer), EFI_NOT_FOUND);
  EXPECT_EQ(buffer[0], 0);

  // Found with a null interface: the same as none, and nothing is called.
  const efi_handle_t null_handle = fw().new_handle();
  fw().install(null_handle, EFI_RNG_PROTOCOL_GUID, nullptr);
  EXPECT_EQ(firmware_rng_bytes(sizeof buffer, buffer), EFI_NOT_FOUND);
  EXPECT_EQ(buffer[0], 0);
  // Removed so that the working interface installed below is the one found.
  fw().uninstall(null_handle, EFI_RNG_PROTOCOL_GUID);

  std::vector<const efi_guid_t*> algorithms;
  void* rng = fw().make_interface<efi_rng_protocol>([&](auto* p) {
    fw().bind(p->GetRNG, "GetRNG",
              [&](void*, const efi_guid_t* algorithm, u64 length, u8* out) {
                algorithms.push_back(algorithm);
                // Each byte gets its own value, so 0x47 at index 7 shows that the whole length
                // reached the firmware.
                for (u64 i = 0; i < length; ++i) out[i] = u8(0x40 + i);
                return EFI_SUCCESS;
              });
  });
  fw().install(fw().new_handle(), EFI_RNG_PROTOCOL_GUID, rng);
  EXPECT_EQ(firmware_rng_bytes(sizeof buffer, buffer), EFI_SUCCESS);
  // One call, with a null algorithm pointer, which in the protocol asks for the default algorithm.
  EXPECT_EQ(algorithms, std::vector<const efi_guid_t*>{nullptr});
  EXPECT_EQ(buffer[0], 0x40);
  EXPECT_EQ(buffer[7], 0x47);
}

UEFI_FAKE_BOTH_WIDTHS(FirmwareRngTest);

}  // namespace
