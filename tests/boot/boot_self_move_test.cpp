// The self-move of an image whose payload is about as large as its kernel
// core: at the loads where the move distance is shorter than the span it
// copies, the copy overlaps its own source, code included, and the boot must
// still reach the kernel core.
#include "boot_checks.h"

namespace boot_test {
namespace {

struct MoveCase {
  const char* name;
  const char* loader_args;
  unsigned long long load, output;
  bool overlapping;  // the move distance is below the copied span
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class BootSelfMove : public ::testing::TestWithParam<MoveCase> {};

TEST_P(BootSelfMove, BulkyImageReachesTheKernelCore) {
  const MoveCase& c = GetParam();
  auto facts = image_facts(bulky_image());
  const unsigned long long distance =
      c.output + facts["init_size"] - facts["stub_memory_span"] - c.load;
  EXPECT_EQ(distance < facts["stub_copy_span"], c.overlapping)
      << "move distance 0x" << std::hex << distance;

  BootSpec spec = boot_spec(c.loader_args, "nokaslr earlyprintk=serial");
  spec.image = bulky_image();
  spec.timeout = std::chrono::seconds(90);
  BootResult r = run_boot(spec);
  ASSERT_FALSE(r.timed_out) << r.serial;
  expect_stub_report(r, c.output, bulky_image());
  expect_probe_handoff(r, 0x10000);
  EXPECT_EQ(r.num("phys_load"), c.output);
  EXPECT_GE(r.num("blob_size"), 16ull << 20);
}

INSTANTIATE_TEST_SUITE_P(
    Loads, BootSelfMove,
    ::testing::Values(
        MoveCase{"entry32_low", "entry=32 load=0x100000", 0x100000, 0x1000000,
                 false},
        // Loaded at 1 MiB the image runs over the test loader at 2 MiB and
        // its own module: the loader's hand-off and identity tables in low
        // memory carry the 64-bit road through.
        MoveCase{"entry64_low", "entry=64 load=0x100000", 0x100000, 0x1000000,
                 false},
        // The loader's preferred address: the image starts at its output.
        MoveCase{"entry32_at_output", "entry=32 load=0x1000000 poison=1",
                 0x1000000, 0x1000000, true},
        MoveCase{"entry64_at_output", "entry=64 load=0x1200000 poison=1",
                 0x1200000, 0x1200000, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace boot_test
