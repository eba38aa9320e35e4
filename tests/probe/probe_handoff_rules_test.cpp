// The probe's placement and paging-depth rules on the host: each fault at
// its edge and the accepted value beside it, and how the command line's
// no5lvl is read for the two depth checks.
#include "probe_handoff_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace probe {
namespace {

constexpr u64 MIB = 1ull << 20;
constexpr u64 TOP = HANDOFF_TOP_2G;

// A hand-off that keeps every rule: 4-level paging without LA57.
constexpr HandoffFacts sound() {
  return {.load_phys = 0x3200000,
          .virt_base = TOP + 0x1e600000,
          .span = 0x606000,
          .five_level = false,
          .processor_la57 = false,
          .no5lvl_for_all = false,
          .no5lvl_for_some = false,
          .firmware_32bit = false};
}

TEST(ProbeHandoffRules, PlacementAndPagingDepth) {
  struct Row {
    const char* name;
    HandoffFacts facts;
    u32 faults;
  };
  auto with = [](auto change) {
    HandoffFacts f = sound();
    change(f);
    return f;
  };
  const Row rows[] = {
      {"sound", sound(), 0},
      // P: 2 MiB aligned, from 16 MiB.
      {"load_at_floor", with([](auto& f) { f.load_phys = 16 * MIB; }), 0},
      {"load_below_floor",
       with([](auto& f) { f.load_phys = 16 * MIB - 2 * MIB; }),
       LOAD_BELOW_FLOOR},
      {"load_4k_past_2m",
       with([](auto& f) { f.load_phys = 0x3200000 + 0x1000; }),
       LOAD_MISALIGNED},
      {"load_4k_below_2m",
       with([](auto& f) { f.load_phys = 0x3200000 - 0x1000; }),
       LOAD_MISALIGNED},
      {"load_1_past_2m", with([](auto& f) { f.load_phys = 0x3200001; }),
       LOAD_MISALIGNED},
      // V: 2 MiB aligned, from 16 MiB, V + span at most 1 GiB.
      {"virt_at_floor", with([](auto& f) { f.virt_base = TOP + 16 * MIB; }), 0},
      {"virt_below_floor", with([](auto& f) { f.virt_base = TOP + 14 * MIB; }),
       VIRT_OUT_OF_RANGE},
      {"virt_span_ends_at_1g", with([](auto& f) {
         f.virt_base = TOP + 1024 * MIB - 8 * MIB;
         f.span = 8 * MIB;
       }),
       0},
      {"virt_span_ends_past_1g", with([](auto& f) {
         f.virt_base = TOP + 1024 * MIB - 8 * MIB;
         f.span = 8 * MIB + 1;
       }),
       VIRT_OUT_OF_RANGE},
      {"virt_below_top_2g", with([](auto& f) { f.virt_base = 0x1e600000; }),
       VIRT_OUT_OF_RANGE},
      {"virt_4k_past_2m",
       with([](auto& f) { f.virt_base = TOP + 0x1e600000 + 0x1000; }),
       VIRT_MISALIGNED},
      {"virt_4k_below_2m",
       with([](auto& f) { f.virt_base = TOP + 0x1e600000 - 0x1000; }),
       VIRT_MISALIGNED},
      {"both_misaligned", with([](auto& f) {
         f.load_phys += 0x1000;
         f.virt_base += 0x1000;
       }),
       LOAD_MISALIGNED | VIRT_MISALIGNED},
      // 5-level paging exactly when LA57 and no no5lvl, 32-bit firmware
      // aside.
      {"la57_five_level", with([](auto& f) {
         f.processor_la57 = true;
         f.five_level = true;
       }),
       0},
      {"la57_four_level", with([](auto& f) { f.processor_la57 = true; }),
       FOUR_LEVEL_DESPITE_LA57},
      {"la57_four_level_no5lvl", with([](auto& f) {
         f.processor_la57 = true;
         f.no5lvl_for_all = f.no5lvl_for_some = true;
       }),
       0},
      {"la57_four_level_no5lvl_for_some_reader", with([](auto& f) {
         f.processor_la57 = true;
         f.no5lvl_for_some = true;
       }),
       0},
      {"la57_four_level_32bit_firmware", with([](auto& f) {
         f.processor_la57 = true;
         f.firmware_32bit = true;
       }),
       0},
      {"la57_five_level_no5lvl", with([](auto& f) {
         f.processor_la57 = f.five_level = true;
         f.no5lvl_for_all = f.no5lvl_for_some = true;
       }),
       FIVE_LEVEL_DESPITE_NO5LVL},
      {"la57_five_level_no5lvl_for_some_reader", with([](auto& f) {
         f.processor_la57 = f.five_level = true;
         f.no5lvl_for_some = true;
       }),
       0},
      {"no_la57_five_level", with([](auto& f) { f.five_level = true; }),
       FIVE_LEVEL_WITHOUT_LA57},
  };
  for (const Row& r : rows)
    EXPECT_EQ(handoff_faults(r.facts), r.faults) << r.name;
}

// Every reader of the image takes the line's no5lvl, or at least one may:
// the boot-protocol stub (blanks 0x01-0x20, no quotes) and the UEFI stub
// (blanks 0x09-0x0d, 0x20, 0xa0 outside quotes, "no5lvl=x", "--" ends it).
TEST(ProbeHandoffRules, No5lvlOnTheCommandLine) {
  struct Row {
    std::string line;
    bool for_all, for_some;
  };
  const Row rows[] = {
      {"", false, false},
      {"no5lvl", true, true},
      {"nokaslr no5lvl quiet", true, true},
      {"nokaslr\tno5lvl", true, true},
      {"xno5lvl no5lvlx no5lv", false, false},
      {"no5lvl=1", false, true},        // the UEFI stub's option
      {"\"no5lvl\"", false, true},      // quotes stripped by the UEFI stub
      {"a=\"x no5lvl\"", false, true},  // a value there, a word here
      {"init=/bin/sh -- no5lvl", false, true},  // the UEFI stub stops
      {"a \"--\" no5lvl", false, true},
      {"a\x01no5lvl", false, true},      // a blank only at the 16-bit side
      {"a\xa0no5lvl", false, true},      // a blank only for the UEFI stub
      {"a=\"x y\" no5lvl", true, true},  // quotes closed before the word
  };
  for (const Row& r : rows) {
    EXPECT_EQ(no5lvl_for_all(r.line.c_str(), 4096), r.for_all) << r.line;
    EXPECT_EQ(no5lvl_for_some(r.line.c_str(), 4096), r.for_some) << r.line;
  }

  // The limits: a word must end before the shortest reading of the line
  // for every reader to see it; a line that runs past the probe's limit
  // may hold it in the part that was not read.
  const std::string pad(2040, 'a');
  const std::string fits = pad + " no5lvl";  // ends at 2047, NUL there
  EXPECT_FALSE(no5lvl_for_all(fits.c_str(), fits.size()));
  EXPECT_TRUE(no5lvl_for_all(fits.c_str(), fits.size() + 1));
  const std::string unended(4096, 'a');
  EXPECT_TRUE(no5lvl_for_some(unended.c_str(), 4096));
  EXPECT_FALSE(no5lvl_for_some(unended.c_str(), 4097));
}

}  // namespace
}  // namespace probe
