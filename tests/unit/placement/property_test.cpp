// Many random machines: whatever the map, the options and the random values,
// a chosen output is 2 MiB aligned, lies inside one usable RAM region and
// below any "mem=" limit, and overlaps nothing placement must avoid; every
// virtual offset keeps the kernel core inside the kernel mapping area.
#include <random>
#include <string>
#include <vector>

#include "kaslr.h"
#include "kaslr_internal.h"
#include "placement_env.h"

namespace placement_test {
namespace {

constexpr u64 M = 1ull << 20;
constexpr u64 G = 1ull << 30;

struct Range {
  u64 start, end;  // [start, end)
  bool overlaps(u64 s, u64 e) const { return s < end && start < e; }
};

class PlacementPropertyTest : public PlacementEnv {};

TEST_F(PlacementPropertyTest, ChoicesStayInRamAndAvoidEverything) {
  std::mt19937_64 rng(20261218);
  auto below = [&](u64 n) { return n ? rng() % n : 0; };
  int randomised = 0;

  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    std::memset(bp_, 0, sizeof *bp_);
    console_text().clear();
    stub_heap_live = 0;
    stub_heap_cursor = 0;
    set_cpu(true, round % 3 == 0);

    // RAM regions and holes across the first 16 GiB, in order.
    std::vector<Range> ram;
    u64 at = below(4) * 2 * M;
    const int regions = 1 + int(below(8));
    for (int i = 0; i < regions && bp_->e820_entries < 32; ++i) {
      const u64 len = (1 + below(2048)) * M + below(3) * 4096;
      const bool usable = below(4) != 0;
      bp_->e820_table[bp_->e820_entries++] = {
          at, len, usable ? E820_TYPE_RAM : E820_TYPE_RESERVED};
      if (usable) ram.push_back({at, at + len});
      at += len + below(512) * M;
    }

    // The loaded image and its buffer, the initrd, the command line.
    const u64 output0 = (16 + below(64)) * 2 * M;
    const u32 init_size = u32((32 + below(64)) * M);
    const u64 input = output0 + init_size / 2 + below(init_size / 4);
    const u64 image = (8 + below(64)) * M;
    u64 initrd = 0, initrd_size = 0;
    if (below(2)) {
      initrd = below(8 * G) & ~0xfffull;
      initrd_size = (1 + below(256)) * M;
      bp_->hdr.ramdisk_image = u32(initrd);
      bp_->ext_ramdisk_image = u32(initrd >> 32);
      bp_->hdr.ramdisk_size = u32(initrd_size);
    }
    bp_->hdr.init_size = init_size;

    std::string line = "console=ttyS0";
    u64 mem_limit = ~0ull;
    std::vector<Range> reserved;
    if (below(3) == 0) {
      mem_limit = (256 + below(8192)) * M;
      line += " mem=" + std::to_string(mem_limit >> 20) + "M";
    }
    const int memmaps = int(below(4));
    for (int i = 0; i < memmaps; ++i) {
      const u64 s = below(8 * G) & ~0xfffull;
      const u64 n = (1 + below(512)) * M;
      line += " memmap=" + std::to_string(n >> 20) + "M$" + std::to_string(s);
      reserved.push_back({s, s + n});
    }
    set_cmdline(line.c_str());

    const std::vector<Range> avoid = {
        {input, output0 + init_size},
        {initrd, initrd + initrd_size},
        {kCmdline, kCmdline + line.size() + 1},
        {kBootParams, kBootParams + 4096},
    };

    hw::sim::queue_rdrand({rng(), rng(), rng(), rng()});
    u64 output = output0, virt = KERNEL_LOAD_BASE;
    pick_kernel_placement(input, &output, image, &virt);

    EXPECT_EQ(virt % SLOT_ALIGNMENT, 0u);
    EXPECT_GE(virt, KERNEL_LOAD_BASE);
    EXPECT_LE(virt + image, KERNEL_SPAN_LIMIT);

    if (output == output0) continue;
    ++randomised;
    EXPECT_EQ(output % SLOT_ALIGNMENT, 0u) << std::hex << output;
    const u64 end = output + image;
    bool in_ram = false;
    for (const Range& r : ram) in_ram |= output >= r.start && end <= r.end;
    EXPECT_TRUE(in_ram) << std::hex << output;
    EXPECT_LE(end, mem_limit) << line;
    for (const Range& a : avoid)
      EXPECT_FALSE(a.overlaps(output, end))
          << std::hex << output << " overlaps " << a.start << "-" << a.end;
    for (const Range& r : reserved)
      EXPECT_FALSE(r.overlaps(output, end)) << line;
    if (HasFailure()) break;
  }
  // The property must have been exercised, not just skipped.
  EXPECT_GT(randomised, 100);
}

}  // namespace
}  // namespace placement_test
