// Slot areas: free RAM from the e820 table or the EFI memory map, cut around
// the avoided ranges and the setup_data chain, with 1 GiB pages kept out.
#include "build_banner.h"
#include "kaslr_internal.h"
#include "placement_env.h"

namespace placement_test {
namespace {

constexpr u64 G = 1ull << 30;
constexpr u64 M = 1ull << 20;
constexpr u64 kImage = 16 * M;
constexpr u64 kMinimum = 16 * M;

using Spans = std::vector<std::pair<u64, u64>>;  // {addr, num}

// Slots of a free range [start, start + size) for an image of kImage bytes.
constexpr u64 slots_in(u64 size) { return ((size - kImage) >> 21) + 1; }

struct EfiDesc {
  u32 type;
  u64 phys;
  u64 pages;
  u64 attribute;
};

class SlotsTest : public PlacementEnv {
 protected:
  static constexpr u64 kEfiMap = 0x30000;
  static constexpr u64 kSetupData = 0x40000;

  void SetUp() override {
    PlacementEnv::SetUp();
    placement_state_reset();
    memory_ceiling = MEMORY_CEILING_4LEVEL;
  }

  void set_e820(std::vector<boot_e820_entry> entries) {
    for (size_t i = 0; i < entries.size(); ++i) bp_->e820_table[i] = entries[i];
    bp_->e820_entries = static_cast<u8>(entries.size());
  }

  // The EFI map as a UEFI loader leaves it, descriptors `stride` bytes apart.
  void set_efi_map(u32 signature, const std::vector<EfiDesc>& descs,
                   u32 stride = 48) {
    u8* map = hw::phys<u8>(kEfiMap);
    for (size_t i = 0; i < descs.size(); ++i) {
      u8* d = map + i * stride;
      std::memset(d, 0xa5, stride);
      std::memcpy(d + 0, &descs[i].type, 4);
      std::memcpy(d + 8, &descs[i].phys, 8);
      std::memcpy(d + 24, &descs[i].pages, 8);
      std::memcpy(d + 32, &descs[i].attribute, 8);
    }
    bp_->efi_info.efi_loader_signature = signature;
    bp_->efi_info.efi_memdesc_size = stride;
    bp_->efi_info.efi_memmap = static_cast<u32>(kEfiMap);
    bp_->efi_info.efi_memmap_hi = 0;
    bp_->efi_info.efi_memmap_size = static_cast<u32>(descs.size() * stride);
  }

  Spans spans() const {
    Spans out;
    u64 total = 0;
    for (u32 i = 0; i < slot_area_count; ++i) {
      out.push_back({slot_areas[i].addr, slot_areas[i].num});
      total += slot_areas[i].num;
    }
    EXPECT_EQ(total, total_slot_count);
    return out;
  }
};

TEST_F(SlotsTest, RegionIsCutAroundAvoidedRanges) {
  // Two overlaps inside one region: three records.
  avoid_regions[AVOID_INITRD] = {100 * M, 10 * M};
  avoid_regions[AVOID_MEMMAP_FIRST] = {200 * M, 4 * M};
  scan_region_for_slots(0, G, kMinimum, kImage);
  EXPECT_EQ(spans(), (Spans{{16 * M, slots_in(84 * M)},
                            {110 * M, slots_in(90 * M)},
                            {204 * M, slots_in(G - 204 * M)}}));
}

TEST_F(SlotsTest, GapThatFitsTheImageExactlyHoldsOneSlot) {
  avoid_regions[AVOID_INITRD] = {16 * M + kImage, M};
  avoid_regions[AVOID_CMDLINE] = {17 * M + 2 * kImage - 1, 1};
  scan_region_for_slots(0, 66 * M, kMinimum, kImage);
  // [16M, 32M) fits once, [34M, 49M) is a byte short, the tail [50M, 66M)
  // fits once.
  EXPECT_EQ(spans(), (Spans{{16 * M, 1}, {50 * M, 1}}));
}

TEST_F(SlotsTest, RegionStartingInsideAnAvoidedRangeKeepsWhatFollows) {
  avoid_regions[AVOID_PAYLOAD] = {40 * M, 8 * M};
  scan_region_for_slots(44 * M, 156 * M, kMinimum, kImage);
  EXPECT_EQ(spans(), (Spans{{48 * M, slots_in(152 * M)}}));
}

TEST_F(SlotsTest, GapsTooSmallForTheImageAndUnalignedStarts) {
  // The gap [17M, 32M) is smaller than the image once aligned to 2 MiB.
  avoid_regions[AVOID_INITRD] = {32 * M, M};
  avoid_regions[AVOID_CMDLINE] = {60 * M + 1, 1};
  scan_region_for_slots(17 * M, 100 * M, kMinimum, kImage);
  EXPECT_EQ(spans(), (Spans{{34 * M, slots_in(60 * M + 1 - 34 * M)},
                            {62 * M, slots_in(117 * M - 62 * M)}}));
  // An avoided range that wraps past the top of memory avoids all above it.
  placement_state_reset();
  memory_ceiling = MEMORY_CEILING_4LEVEL;
  avoid_regions[AVOID_PAYLOAD] = {64 * M, ~u64(0) - M};
  scan_region_for_slots(0, G, kMinimum, kImage);
  EXPECT_EQ(spans(), (Spans{{16 * M, slots_in(48 * M)}}));
}

TEST_F(SlotsTest, RegionsAreClippedAtTheCeilingAndTheMinimum) {
  memory_ceiling = 512 * M;
  scan_region_for_slots(0, 4 * G, 256 * M, kImage);
  EXPECT_EQ(spans(), (Spans{{256 * M, slots_in(256 * M)}}));
  // A region that wraps past the top of the address space.
  placement_state_reset();
  memory_ceiling = MEMORY_CEILING_4LEVEL;
  scan_region_for_slots(MEMORY_CEILING_4LEVEL - G, ~u64(0), kMinimum, kImage);
  EXPECT_EQ(spans(), (Spans{{MEMORY_CEILING_4LEVEL - G, slots_in(G)}}));
}

TEST_F(SlotsTest, GigabytePagesAreKeptOutInWalkOrder) {
  set_e820({{0x100000, 5 * G - 0x100000, E820_TYPE_RAM}});
  avoid_regions[AVOID_PAYLOAD] = {40 * M, 8 * M};
  gb_pages_wanted = 3;
  collect_slot_areas(kMinimum, kImage);
  // [1G, 4G) stays out; the pieces before and after are used.
  EXPECT_EQ(spans(), (Spans{{16 * M, slots_in(24 * M)},
                            {48 * M, slots_in(G - 48 * M)},
                            {4 * G, slots_in(G)}}));
  EXPECT_EQ(gb_pages_wanted, 0u);

  // The first region swallows two pages and leaves nothing; the next gives
  // up one more.
  placement_state_reset();
  memory_ceiling = MEMORY_CEILING_4LEVEL;
  set_e820({{G, 2 * G, E820_TYPE_RAM}, {4 * G, 2 * G, E820_TYPE_RAM}});
  gb_pages_wanted = 3;
  collect_slot_areas(kMinimum, kImage);
  EXPECT_EQ(spans(), (Spans{{5 * G, slots_in(G)}}));
  EXPECT_EQ(gb_pages_wanted, 0u);

  // Pieces before and after the kept GiB that fit the image exactly.
  placement_state_reset();
  memory_ceiling = MEMORY_CEILING_4LEVEL;
  set_e820({{G - kImage, G + 2 * kImage, E820_TYPE_RAM}});
  gb_pages_wanted = 1;
  collect_slot_areas(kMinimum, kImage);
  EXPECT_EQ(spans(), (Spans{{G - kImage, 1}, {2 * G, 1}}));

  // A region holding no whole aligned GiB is used whole.
  placement_state_reset();
  memory_ceiling = MEMORY_CEILING_4LEVEL;
  set_e820({{G + 2 * M, G, E820_TYPE_RAM}});
  gb_pages_wanted = 1;
  collect_slot_areas(kMinimum, kImage);
  EXPECT_EQ(spans(), (Spans{{G + 2 * M, slots_in(G)}}));
  EXPECT_EQ(gb_pages_wanted, 1u);
}

TEST_F(SlotsTest, E820OnlyRamEntriesAndNeverMoreThanTheTable) {
  set_e820({{0, 64 * M, E820_TYPE_RESERVED},
            {64 * M, 64 * M, E820_TYPE_RAM},
            {128 * M, 64 * M, E820_TYPE_ACPI},
            {256 * M, 32 * M, E820_TYPE_RAM}});
  collect_slot_areas(kMinimum, kImage);
  EXPECT_EQ(spans(),
            (Spans{{64 * M, slots_in(64 * M)}, {256 * M, slots_in(32 * M)}}));

  // A count above the table's 128 entries: the bytes after the table are
  // not read as entries.
  placement_state_reset();
  memory_ceiling = MEMORY_CEILING_4LEVEL;
  std::memset(bp_->e820_table, 0, sizeof bp_->e820_table);
  bp_->e820_entries = 200;
  const boot_e820_entry fake = {2 * G, G, E820_TYPE_RAM};
  std::memcpy(reinterpret_cast<u8*>(bp_) + 0x2d0 + 128 * 20, &fake,
              sizeof fake);
  collect_slot_areas(kMinimum, kImage);
  EXPECT_EQ(spans(), Spans{});
}

TEST_F(SlotsTest, FullSlotAreasEndTheWalk) {
  std::vector<boot_e820_entry> entries;
  for (u64 i = 0; i < 120; ++i)
    entries.push_back({G + i * 64 * M, 32 * M, E820_TYPE_RAM});
  set_e820(entries);
  collect_slot_areas(kMinimum, kImage);
  EXPECT_EQ(slot_area_count, SLOT_AREA_LIMIT);
  EXPECT_EQ(total_slot_count, SLOT_AREA_LIMIT * slots_in(32 * M));
  EXPECT_EQ(slot_areas[99].addr, G + 99 * 64 * M);
  EXPECT_EQ(console_text(),
            "Aborted e820/efi memmap scan (slot_areas full)!\n");
}

TEST_F(SlotsTest, EfiMapReplacesE820) {
  set_e820({{0, 8 * G, E820_TYPE_RAM}});
  const std::vector<EfiDesc> descs = {
      {7, 64 * M, (64 * M) >> 12, 0},         // conventional
      {2, 256 * M, (64 * M) >> 12, 0},        // loader data: not free
      {15, 512 * M, (32 * M) >> 12, 0},       // unaccepted
      {7, G, (64 * M) >> 12, EFI_MEMORY_SP},  // specific-purpose
      {7, 2 * G, (32 * M) >> 12, 0x8000000000000000ull},  // runtime flag
  };
  for (u32 signature : {EFI64_LOADER_SIGNATURE, EFI32_LOADER_SIGNATURE}) {
    placement_state_reset();
    memory_ceiling = MEMORY_CEILING_4LEVEL;
    set_efi_map(signature, descs);
    collect_slot_areas(kMinimum, kImage);
    EXPECT_EQ(spans(), (Spans{{64 * M, slots_in(64 * M)},
                              {512 * M, slots_in(32 * M)},
                              {2 * G, slots_in(32 * M)}}));
  }
  // Another signature: the e820 table is used.
  placement_state_reset();
  memory_ceiling = MEMORY_CEILING_4LEVEL;
  set_efi_map(0x34364c46, descs);
  collect_slot_areas(kMinimum, kImage);
  EXPECT_EQ(spans(), (Spans{{16 * M, slots_in(8 * G - 16 * M)}}));
}

TEST_F(SlotsTest, MirroredMemoryOnlyWhenTheMapHasAny) {
  set_efi_map(
      EFI64_LOADER_SIGNATURE,
      {{7, 64 * M, (64 * M) >> 12, 0},
       {7, 256 * M, (64 * M) >> 12, EFI_MEMORY_MORE_RELIABLE},
       {15, 512 * M, (32 * M) >> 12, EFI_MEMORY_MORE_RELIABLE},
       {7, G, (64 * M) >> 12, EFI_MEMORY_MORE_RELIABLE | EFI_MEMORY_SP}});
  collect_slot_areas(kMinimum, kImage);
  EXPECT_EQ(spans(),
            (Spans{{256 * M, slots_in(64 * M)}, {512 * M, slots_in(32 * M)}}));
}

TEST_F(SlotsTest, EfiMapThatIsEmptyOrMalformedGivesNoSlot) {
  set_e820({{0, 8 * G, E820_TYPE_RAM}});
  struct Case {
    const char* name;
    u32 stride;
    u32 map_size;
  };
  const Case cases[] = {{"empty", 48, 0},
                        {"descriptor size 0", 0, 96},
                        {"descriptor shorter than its fields", 8, 96}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    placement_state_reset();
    memory_ceiling = MEMORY_CEILING_4LEVEL;
    set_efi_map(EFI64_LOADER_SIGNATURE,
                {{7, 64 * M, (64 * M) >> 12, 0}, {7, G, (64 * M) >> 12, 0}});
    bp_->efi_info.efi_memdesc_size = c.stride;
    bp_->efi_info.efi_memmap_size = c.map_size;
    collect_slot_areas(kMinimum, kImage);
    EXPECT_EQ(spans(), Spans{});
  }
  // A page count beyond the address space is clipped at the ceiling.
  placement_state_reset();
  memory_ceiling = 2 * G;
  set_efi_map(EFI64_LOADER_SIGNATURE, {{7, G, ~u64(0) >> 4, 0}});
  collect_slot_areas(kMinimum, kImage);
  EXPECT_EQ(spans(), (Spans{{G, slots_in(G)}}));
}

TEST_F(SlotsTest, SlotWalkThatFindsNoRecordGivesZero) {
  set_cpu(false, true);
  hw::sim::set_tsc(0x5555, 0);
  // A total the records do not add up to: unless the random value picks
  // index 0, the walk runs off their end.
  slot_areas[0] = {64 * M, 1};
  slot_area_count = 1;
  total_slot_count = u64(1) << 40;
  ASSERT_NE(
      kaslr_fold(kaslr_seed_hash(build_banner, build_banner_hashed_words, bp_) ^
                 0x5555) %
          total_slot_count,
      0u);
  EXPECT_EQ(slots_fetch_random(), 0u);
  EXPECT_EQ(console_text(),
            "Physical KASLR using RDTSC...\nslots_fetch_random() failed!?\n");

  // No slots: no random value is asked for.
  placement_state_reset();
  console_text().clear();
  EXPECT_EQ(slots_fetch_random(), 0u);
  EXPECT_EQ(console_text(), "");
}

// setup_data records at physical addresses of the arena.
void put_setup_data(u64 at, u64 next, u32 type, u32 len) {
  setup_data* d = hw::phys<setup_data>(at);
  d->next = next;
  d->type = type;
  d->len = len;
}
void put_indirect(u64 at, u32 type, u64 addr, u64 len) {
  setup_indirect* i = reinterpret_cast<setup_indirect*>(
      setup_data_payload(hw::phys<setup_data>(at)));
  i->type = type;
  i->reserved = 0;
  i->addr = addr;
  i->len = len;
}

TEST_F(SlotsTest, SetupDataRecordsAndIndirectRangesAreAvoided) {
  constexpr u64 a = 100 * M, b = 200 * M, c = 300 * M, d = 350 * M;
  put_setup_data(a, b, SETUP_KIND_RNG_SEED, 32);
  put_setup_data(b, c, SETUP_KIND_INDIRECT, sizeof(setup_indirect));
  put_indirect(b, SETUP_KIND_E820_EXTRA, 400 * M, 8 * M);
  // An indirect record naming another indirect one names nothing.
  put_setup_data(c, d, SETUP_KIND_INDIRECT, sizeof(setup_indirect));
  put_indirect(c, SETUP_KIND_INDIRECT, 440 * M, 8 * M);
  // Too short to hold the description: only the record itself counts.
  put_setup_data(d, 0, SETUP_KIND_INDIRECT, 8);
  put_indirect(d, SETUP_KIND_E820_EXTRA, 460 * M, 8 * M);
  bp_->hdr.setup_data = a;

  scan_region_for_slots(0, 512 * M, kMinimum, kImage);
  const u64 end_a = a + 16 + 32, end_b = b + 16 + 24, end_c = c + 16 + 24,
            end_d = d + 16 + 8;
  auto up = [](u64 v) { return (v + 2 * M - 1) & ~(2 * M - 1); };
  EXPECT_EQ(spans(), (Spans{{16 * M, slots_in(a - 16 * M)},
                            {up(end_a), slots_in(b - up(end_a))},
                            {up(end_b), slots_in(c - up(end_b))},
                            {up(end_c), slots_in(d - up(end_c))},
                            {up(end_d), slots_in(400 * M - up(end_d))},
                            {408 * M, slots_in(104 * M)}}));
}

TEST_F(SlotsTest, LoopingSetupDataChainEnds) {
  put_setup_data(100 * M, 200 * M, SETUP_KIND_RNG_SEED, 16);
  put_setup_data(200 * M, 100 * M, SETUP_KIND_RNG_SEED, 16);
  // A record whose end wraps past the top of the address space.
  put_setup_data(300 * M, 300 * M, SETUP_KIND_INDIRECT, 24);
  put_indirect(300 * M, SETUP_KIND_DTB, ~u64(0) - 4096, 1 << 20);
  put_setup_data(250 * M, 250 * M, SETUP_KIND_RNG_SEED, 16);
  bp_->hdr.setup_data = 100 * M;
  scan_region_for_slots(0, 512 * M, kMinimum, kImage);
  EXPECT_EQ(slot_area_count, 3u);
  EXPECT_EQ(slot_areas[2].addr, 202 * M);

  placement_state_reset();
  memory_ceiling = MEMORY_CEILING_4LEVEL;
  bp_->hdr.setup_data = 300 * M;  // loops on itself
  scan_region_for_slots(0, 512 * M, kMinimum, kImage);
  EXPECT_EQ(spans(), (Spans{{16 * M, slots_in(300 * M - 16 * M)},
                            {302 * M, slots_in(210 * M)}}));
}

}  // namespace
}  // namespace placement_test
