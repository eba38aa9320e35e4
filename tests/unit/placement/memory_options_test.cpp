// The command-line options that shape the physical choice: "memmap" ranges
// and limits, "mem", and the 1 GiB huge-page reservation.
#include "kaslr_internal.h"
#include "placement_env.h"

namespace placement_test {
namespace {

constexpr u64 G = 1ull << 30;
constexpr u64 M = 1ull << 20;

class MemoryOptionsTest : public PlacementEnv {
 protected:
  void SetUp() override {
    PlacementEnv::SetUp();
    placement_state_reset();
    memory_ceiling = MEMORY_CEILING_4LEVEL;
  }
  void scan(const char* line) {
    set_cmdline(line);
    scan_memory_options(kCmdline);
  }
  std::vector<std::pair<u64, u64>> memmap_ranges() const {
    std::vector<std::pair<u64, u64>> out;
    for (u32 i = 0; i < memmap_avoid_count; ++i) {
      const phys_range& r = avoid_regions[AVOID_MEMMAP_FIRST + i];
      out.push_back({r.start, r.size});
    }
    return out;
  }
};

struct OptionCase {
  const char* line;
  std::vector<std::pair<u64, u64>> ranges;  // {start, size}
  bool overflow;
  u64 ceiling;
  u64 gb_pages;
  const char* console;
};

constexpr u64 kTop = MEMORY_CEILING_4LEVEL;
const char kRepeatWarning[] =
    "\n\nRepeatedly set hugeTLB page size of 1G!\n\n\n";

const OptionCase kOptionCases[] = {
    {"memmap=64M$0x100000000", {{0x100000000, 64 * M}}, false, kTop, 0, ""},
    {"memmap=1M#2M,1M!3M", {{2 * M, M}, {3 * M, M}}, false, kTop, 0, ""},
    // A size alone, or a range starting at 0, is a limit.
    {"memmap=1G", {}, false, G, 0, ""},
    {"memmap=1G$0", {}, false, G, 0, ""},
    {"memmap=2G#0,1G!0", {}, false, G, 0, ""},
    {"memmap=8G memmap=2G", {}, false, 2 * G, 0, ""},
    {"memmap=2G memmap=8G", {}, false, 2 * G, 0, ""},
    // '@' names usable memory.
    {"memmap=1G@4G", {}, false, kTop, 0, ""},
    // "exactmap", or an entry without a size, ends the value.
    {"memmap=exactmap,1G$4G", {}, false, kTop, 0, ""},
    {"memmap=1G$4G,exactmap,2G$8G", {{4 * G, G}}, false, kTop, 0, ""},
    {"memmap=xyz,1G$4G", {}, false, kTop, 0, ""},
    // It ends that option only: a later "memmap" still counts.
    {"memmap=exactmap memmap=1G$4G", {{4 * G, G}}, false, kTop, 0, ""},
    {"memmap=xyz memmap=1G$4G", {{4 * G, G}}, false, kTop, 0, ""},
    {"memmap memmap=", {}, false, kTop, 0, ""},
    // Four ranges fill the list; any entry after them, in the same value or
    // in a later option, cannot be recorded and refuses the choice.
    {"memmap=1M$1G memmap=1M$2G memmap=1M$3G memmap=1M$4G memmap=1M$5G",
     {{G, M}, {2 * G, M}, {3 * G, M}, {4 * G, M}},
     true,
     kTop,
     0,
     ""},
    {"memmap=1M$1G,1M$2G,1M$3G,1M$4G,1M$5G",
     {{G, M}, {2 * G, M}, {3 * G, M}, {4 * G, M}},
     true,
     kTop,
     0,
     ""},
    {"memmap=1M$1G,1M$2G,1M$3G,1M$4G",
     {{G, M}, {2 * G, M}, {3 * G, M}, {4 * G, M}},
     false,
     kTop,
     0,
     ""},
    // "mem": a limit; "nopentium" ignored; 0 ends the whole scan.
    {"mem=2G", {}, false, 2 * G, 0, ""},
    // The smallest limit counts, wherever it stands, and whichever of "mem"
    // and a "memmap" size gives it.
    {"mem=64M mem=512M", {}, false, 64 * M, 0, ""},
    {"memmap=64M mem=512M", {}, false, 64 * M, 0, ""},
    {"mem=nopentium mem=3G", {}, false, 3 * G, 0, ""},
    {"mem=nopentium", {}, false, kTop, 0, ""},
    {"mem=0 memmap=1G$4G mem=1G", {}, false, kTop, 0, ""},
    // A "memmap" size of 0 limits nothing and, unlike "mem=0", ends nothing.
    {"memmap=0 memmap=1G$4G mem=1G", {{4 * G, G}}, false, G, 0, ""},
    {"mem Mem=1G MEMMAP=1G$4G", {}, false, kTop, 0, ""},
    // "--" ends the options.
    {"mem=2G -- mem=1G", {}, false, 2 * G, 0, ""},
    {"mem=2G --=x mem=1G", {}, false, G, 0, ""},
    // Quoted values and leading blanks.
    {"  \tmemmap=\"16M$1G\"", {{G, 16 * M}}, false, kTop, 0, ""},
    // Huge pages: only a count after a 1 GiB page size counts.
    {"hugepages=3 hugepagesz=1G", {}, false, kTop, 0, ""},
    {"hugepagesz=1G hugepages=3", {}, false, kTop, 3, ""},
    {"hugepagesz=1G hugepages=2 hugepages=0x5", {}, false, kTop, 5, ""},
    {"hugepagesz=1G hugepagesz=2M hugepages=3", {}, false, kTop, 0, ""},
    {"hugepagesz=1024M hugepages=4 hugepagesz=1G",
     {},
     false,
     kTop,
     4,
     kRepeatWarning},
    {"hugepagesz hugepages=3", {}, false, kTop, 0, ""},
};

TEST_F(MemoryOptionsTest, Table) {
  for (const OptionCase& c : kOptionCases) {
    SCOPED_TRACE(c.line);
    placement_state_reset();
    memory_ceiling = kTop;
    console_text().clear();
    scan(c.line);
    EXPECT_EQ(memmap_ranges(), c.ranges);
    EXPECT_EQ(memmap_overflow, c.overflow);
    EXPECT_EQ(memory_ceiling, c.ceiling);
    EXPECT_EQ(gb_pages_wanted, c.gb_pages);
    EXPECT_EQ(console_text(), c.console);
    // The private copy went back to the heap; the line itself is intact.
    EXPECT_EQ(stub_heap_live, 0);
    EXPECT_STREQ(hw::phys<char>(kCmdline), c.line);
  }
}

TEST_F(MemoryOptionsTest, OnlyTheFirst0x7ffBytesAreScanned) {
  std::string line(0x7ff - 6, ' ');
  line +=
      "mem=1G mem=2G";  // "mem=1G" ends exactly at the limit, the rest is cut
  scan(line.c_str());
  EXPECT_EQ(memory_ceiling, G);
}

TEST_F(MemoryOptionsTest, NoRoomForTheCopyIsFatal) {
  stub_heap_end = stub_heap_start + 8;
  set_cmdline("quiet mem=1G");
  EXPECT_THROW(scan_memory_options(kCmdline), HaltedError);
  EXPECT_EQ(
      console_text(),
      "\n\nFailed to allocate space for tmp_cmdline\n\n -- System halted");
}

}  // namespace
}  // namespace placement_test
