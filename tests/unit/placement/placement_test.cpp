// The whole choice as extract_kernel makes it: "nokaslr", the avoid list from
// boot_params, the random slot for a given random value, the virtual offset,
// and the messages of each outcome.
#include "build_banner.h"
#include "kaslr.h"
#include "kaslr_internal.h"
#include "paging_depth.h"
#include "placement_env.h"

namespace placement_test {
namespace {

constexpr u64 G = 1ull << 30;
constexpr u64 M = 1ull << 20;

class PlacementTest : public PlacementEnv {
 protected:
  static constexpr u64 kOutput = 16 * M;
  static constexpr u64 kInput = 40 * M;
  static constexpr u32 kInitSize = 32 * M;  // buffer ends at 48 MiB
  static constexpr u64 kImage = 16 * M;

  void SetUp() override {
    PlacementEnv::SetUp();
    // RDRAND only, so each call's value is fold(seed ^ queued value).
    set_cpu(true, false);
    bp_->hdr.init_size = kInitSize;
    bp_->e820_table[0] = {0x100000, G - 0x100000, E820_TYPE_RAM};
    bp_->e820_entries = 1;
    set_cmdline("console=ttyS0");
  }
  void TearDown() override {
    five_level_paging = 0;
    PlacementEnv::TearDown();
  }

  // The value of a call given RDRAND value v, with the page as it is now.
  u64 random_for(unsigned long v) const {
    return kaslr_fold(
        kaslr_seed_hash(build_banner, build_banner_hashed_words, bp_) ^ v);
  }
  // An RDRAND value whose random value picks index `index` of `count`. The
  // page must already hold what the call will see (loadflags included).
  unsigned long rdrand_for_index(u64 count, u64 index) const {
    for (unsigned long v = 1;; ++v)
      if (random_for(v) % count == index) return v;
  }

  void run(u64* output, u64* virt, u64 image = kImage) {
    pick_kernel_placement(kInput, output, image, virt);
  }
};

TEST_F(PlacementTest, NokaslrLeavesEverythingAlone) {
  set_cmdline("quiet nokaslr");
  hw::sim::queue_rdrand({1, 2});
  u64 output = kOutput, virt = KERNEL_LOAD_BASE;
  run(&output, &virt);
  EXPECT_EQ(output, kOutput);
  EXPECT_EQ(virt, KERNEL_LOAD_BASE);
  EXPECT_EQ(bp_->hdr.loadflags & LOADFLAG_RANDOMIZED, 0);
  EXPECT_EQ(hw::sim::rdrand_calls(), 0u);
  EXPECT_EQ(console_text(), "\n\nKASLR disabled: 'nokaslr' on cmdline.\n\n");
}

TEST_F(PlacementTest, NokaslrWithAValueOrNoCommandLineRandomises) {
  for (const char* line : {"nokaslr=1 xnokaslr", ""}) {
    SCOPED_TRACE(line);
    console_text().clear();
    bp_->hdr.loadflags = 0;
    set_cmdline(line);
    if (!*line) bp_->hdr.cmd_line_ptr = 0;  // no command line at all
    hw::sim::queue_rdrand({7, 8});
    u64 output = kOutput, virt = KERNEL_LOAD_BASE;
    run(&output, &virt);
    EXPECT_NE(bp_->hdr.loadflags & LOADFLAG_RANDOMIZED, 0);
    EXPECT_EQ(
        console_text(),
        "Physical KASLR using RDRAND...\nVirtual KASLR using RDRAND...\n");
  }
}

TEST_F(PlacementTest, AvoidListFromBootParams) {
  bp_->hdr.ramdisk_image = 0x7f000000;
  bp_->ext_ramdisk_image = 0x1;
  bp_->hdr.ramdisk_size = 0x00400000;
  bp_->ext_ramdisk_size = 0x2;
  bp_->ext_cmd_line_ptr = 0;
  placement_state_reset();
  build_avoid_list(kInput, kOutput);
  EXPECT_EQ(avoid_regions[AVOID_PAYLOAD].start, kInput);
  EXPECT_EQ(avoid_regions[AVOID_PAYLOAD].size, kOutput + kInitSize - kInput);
  EXPECT_EQ(avoid_regions[AVOID_INITRD].start, 0x17f000000ull);
  EXPECT_EQ(avoid_regions[AVOID_INITRD].size, 0x200400000ull);
  EXPECT_EQ(avoid_regions[AVOID_CMDLINE].start, kCmdline);
  EXPECT_EQ(avoid_regions[AVOID_CMDLINE].size, sizeof("console=ttyS0"));
  EXPECT_EQ(avoid_regions[AVOID_BOOT_PARAMS].start, kBootParams);
  EXPECT_EQ(avoid_regions[AVOID_BOOT_PARAMS].size, 4096u);

  // A long line counts up to the scan length; no line, nothing.
  std::string line(0x900, 'a');
  set_cmdline(line.c_str());
  build_avoid_list(kInput, kOutput);
  EXPECT_EQ(avoid_regions[AVOID_CMDLINE].size, 0x800u);
  placement_state_reset();
  bp_->hdr.cmd_line_ptr = 0;
  build_avoid_list(kInput, kOutput);
  EXPECT_EQ(avoid_regions[AVOID_CMDLINE].start, 0u);
  EXPECT_EQ(avoid_regions[AVOID_CMDLINE].size, 0u);
}

TEST_F(PlacementTest, ChosenAddressForAGivenRandomValue) {
  // Free: [16M, 40M) before the payload (5 slots), [48M, 1G) after it
  // (481 slots).
  bp_->hdr.loadflags = LOADFLAG_RANDOMIZED;  // as the call will leave it
  struct Case {
    u64 index;
    u64 address;
  };
  for (const Case& c : {Case{0, 16 * M}, Case{4, 24 * M}, Case{5, 48 * M},
                        Case{485, G - kImage}}) {
    SCOPED_TRACE(c.index);
    const unsigned long v = rdrand_for_index(486, c.index);
    hw::sim::queue_rdrand({v, 1});
    u64 output = kOutput, virt = 0;
    run(&output, &virt);
    EXPECT_EQ(total_slot_count, 486u);
    EXPECT_EQ(slot_area_count, 2u);
    EXPECT_EQ(output, c.address);
  }
}

TEST_F(PlacementTest, VirtualOffsetRangeAndAlignment) {
  bp_->hdr.loadflags = LOADFLAG_RANDOMIZED;
  constexpr u64 kNeeded = 0x4c00000;
  const u64 slots = ((0x3f000000 - kNeeded) >> 21) + 1;
  struct Case {
    u64 index;
    u64 offset;
  };
  for (const Case& c :
       {Case{0, KERNEL_LOAD_BASE}, Case{1, KERNEL_LOAD_BASE + 2 * M},
        Case{slots - 1, KERNEL_SPAN_LIMIT - kNeeded}}) {
    SCOPED_TRACE(c.index);
    u64 virt = 0;
    hw::sim::queue_rdrand({rdrand_for_index(slots, c.index)});
    choose_virtual_offset(kNeeded, &virt);
    EXPECT_EQ(virt, c.offset);
    EXPECT_EQ(virt % (2 * M), 0u);
  }
  // Exactly one slot for an image as large as the span; a larger one is
  // offered only the load base, which the caller's limit check refuses.
  for (u64 size : {u64(0x3f000000), u64(0x3f200000), u64(0x80000000)}) {
    SCOPED_TRACE(size);
    u64 virt = 0;
    hw::sim::queue_rdrand({0x123456789});
    choose_virtual_offset(size, &virt);
    EXPECT_EQ(virt, KERNEL_LOAD_BASE);
  }
}

TEST_F(PlacementTest, VirtualOffsetDoesNotDependOnThePhysicalChoice) {
  bp_->hdr.loadflags = LOADFLAG_RANDOMIZED;
  const u64 expected =
      (random_for(99) % (((0x3f000000 - kImage) >> 21) + 1)) * (2 * M) +
      KERNEL_LOAD_BASE;
  // Chosen, and refused by a ceiling (the line is outside the page, so the
  // hash stays the same).
  for (const char* line : {"console=ttyS0", "mem=20M"}) {
    SCOPED_TRACE(line);
    set_cmdline(line);
    const bool chosen = line[0] == 'c';
    hw::sim::queue_rdrand(chosen ? std::vector<unsigned long>{5, 99}
                                 : std::vector<unsigned long>{99});
    u64 output = kOutput, virt = 0;
    run(&output, &virt);
    EXPECT_EQ(output != kOutput, chosen);
    EXPECT_EQ(virt, expected);
  }
}

TEST_F(PlacementTest, NoUsableSlotIsReportedAndKeepsTheOutput) {
  // [16M, 30M) above the floor: smaller than the image.
  bp_->e820_table[0] = {0x100000, 29 * M, E820_TYPE_RAM};
  hw::sim::queue_rdrand({3});
  u64 output = kOutput, virt = 0;
  run(&output, &virt);
  EXPECT_EQ(output, kOutput);
  EXPECT_NE(virt, 0u);
  EXPECT_NE(bp_->hdr.loadflags & LOADFLAG_RANDOMIZED, 0);
  EXPECT_EQ(console_text(),
            "\n\nInvalid physical address chosen!\n\n\n"
            "\n\nPhysical KASLR disabled: no suitable memory region!\n\n"
            "Virtual KASLR using RDRAND...\n");
}

TEST_F(PlacementTest, RefusedChoicesAndTheirMessages) {
  struct Case {
    const char* line;
    const char* console;
  };
  const Case cases[] = {
      // The ceiling lies below the floor plus the image: nothing is scanned.
      {"mem=20M",
       "\n\nPhysical KASLR disabled: no suitable memory region!\n\n"
       "Virtual KASLR using RDRAND...\n"},
      {"memmap=1M$1G,1M$2G,1M$3G,1M$4G,1M$5G",
       "Aborted memory entries scan (more than 4 memmap= args)!\n"
       "\n\nPhysical KASLR disabled: no suitable memory region!\n\n"
       "Virtual KASLR using RDRAND...\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    console_text().clear();
    set_cmdline(c.line);
    hw::sim::queue_rdrand({3, 4});
    u64 output = kOutput, virt = 0;
    run(&output, &virt);
    EXPECT_EQ(output, kOutput);
    EXPECT_EQ(console_text(), c.console);
  }
}

TEST_F(PlacementTest, FloorIsTheOutputCappedAt512MiB) {
  bp_->e820_table[0] = {0, 4 * G, E820_TYPE_RAM};
  bp_->hdr.init_size = 0;  // the payload range is empty
  struct Case {
    u64 output;
    u64 first_slot;
  };
  for (const Case& c : {Case{0x100000, 2 * M}, Case{0x30000000, 512 * M},
                        Case{0x1100000, 18 * M}}) {
    SCOPED_TRACE(c.output);
    hw::sim::queue_rdrand({1, 2});
    u64 output = c.output, virt = 0;
    pick_kernel_placement(c.output, &output, kImage, &virt);
    ASSERT_GE(slot_area_count, 1u);
    EXPECT_EQ(slot_areas[0].addr, c.first_slot);
    EXPECT_GE(output, c.first_slot);
  }
}

TEST_F(PlacementTest, FiveLevelPagingRaisesTheCeiling) {
  constexpr u64 k64T = MEMORY_CEILING_4LEVEL;
  bp_->e820_table[0] = {k64T, G, E820_TYPE_RAM};
  for (u32 five : {0u, 1u}) {
    SCOPED_TRACE(five);
    five_level_paging = five;
    hw::sim::queue_rdrand({1, 2});
    u64 output = kOutput, virt = 0;
    run(&output, &virt);
    EXPECT_EQ(memory_ceiling, five ? MEMORY_CEILING_5LEVEL : k64T);
    if (five) {
      EXPECT_GE(output, k64T);
      EXPECT_LE(output + kImage, k64T + G);
    } else {
      EXPECT_EQ(output, kOutput);
    }
  }
}

TEST_F(PlacementTest, MemmapRangeFromTheCommandLineIsAvoided) {
  // The whole of [48M, 1G) but [600M, 1G) reserved: slots end below 600M.
  set_cmdline("memmap=424M$600M hugepagesz=1G");
  bp_->hdr.loadflags = LOADFLAG_RANDOMIZED;
  hw::sim::queue_rdrand({1, 2});
  u64 output = kOutput, virt = 0;
  run(&output, &virt);
  ASSERT_EQ(slot_area_count, 2u);
  EXPECT_EQ(slot_areas[1].addr, 48 * M);
  EXPECT_EQ(slot_areas[1].num, ((600 * M - 48 * M - kImage) >> 21) + 1);
  EXPECT_LE(output + kImage, 600 * M);
  EXPECT_EQ(stub_heap_live, 0);
}

}  // namespace
}  // namespace placement_test
