// The paging depth the kernel core receives: switched 4 -> 5 and 5 -> 4
// through the low-memory area, or left alone, with the area's old contents
// given back.
#include <openssl/sha.h>

#include <cstdint>

#include "boot_checks.h"

namespace boot_test {
namespace {

constexpr unsigned long long CR4_LA57 = 1ull << 12;

// The loader's low-memory pattern (lowpat=1) over [0x20000, 0x9f000).
std::string low_pattern_sha256() {
  std::string bytes;
  for (uint32_t a = 0x20000; a < 0x9f000; a += 4) {
    uint32_t v = (a * 0x9e3779b1u) ^ 0x10adc0deu;
    for (int i = 0; i < 4; ++i) bytes += char((v >> (8 * i)) & 0xff);
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
         digest);
  std::string hex;
  char buf[3];
  for (unsigned char b : digest) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    hex += buf;
  }
  return hex;
}

struct DepthCase {
  const char* name;
  const char* loader_args;
  const char* cmdline;
  const char* cpu;
  bool five_level;  // what the kernel core must run with
  bool switched;    // whether the low-memory area was used
  // The root the kernel core runs on: the root page (last page of the moved
  // image) when a 5-level root was put over the 32-bit entry's tables, else
  // the first page of the page-table area below it.
  bool on_root_page;
};

void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.name; }

class BootPagingDepth : public ::testing::TestWithParam<DepthCase> {};

TEST_P(BootPagingDepth, KernelGetsTheChosenDepth) {
  const DepthCase& c = GetParam();
  BootSpec spec =
      boot_spec(std::string(c.loader_args) + " lowpat=1",
                std::string("nokaslr earlyprintk=serial ") + c.cmdline);
  spec.cpu = c.cpu;
  BootResult r = run_boot(spec);
  ASSERT_FALSE(r.timed_out) << r.serial;
  const unsigned long long output = 0x1000000;
  expect_stub_report(r, output);
  expect_probe_handoff(r, 0x10000);
  EXPECT_EQ((r.num("cr4") & CR4_LA57) != 0, c.five_level) << r.serial;

  const unsigned long long area = line_value(r, "trampoline_32bit: 0x");
  if (c.switched) {
    // QEMU's first RAM range is [0, 0x9fc00) with the EBDA at 0x9fc00: the
    // area's top is 0x9f000, and it lies right under it.
    EXPECT_EQ(r.probe.at("e820.0"), "0x0 0x9fc00 1");
    EXPECT_EQ(area, 0x9d000u);
  } else {
    EXPECT_EQ(area, 0u);
  }
  const unsigned long long root_page =
      output + image_facts()["init_size"] - 0x1000;
  EXPECT_EQ(r.num("cr3") & ~0xfffull,
            c.on_root_page ? root_page : root_page - 0x20000);
  EXPECT_EQ(r.probe.at("lowmem_sha256"), low_pattern_sha256());
}

INSTANTIATE_TEST_SUITE_P(
    Depths, BootPagingDepth,
    ::testing::Values(
        // The 32-bit entry builds 4-level tables; LA57 makes it switch up.
        DepthCase{"entry32_up", "entry=32", "", "max", true, true, true},
        DepthCase{"entry32_no5lvl", "entry=32", "no5lvl", "max", false, false,
                  false},
        DepthCase{"entry32_no_la57", "entry=32", "", "qemu64", false, false,
                  false},
        DepthCase{"entry64_4_up", "entry=64 levels=4", "", "max", true, true,
                  false},
        DepthCase{"entry64_5_kept", "entry=64 levels=5", "", "max", true, false,
                  false},
        DepthCase{"entry64_5_down", "entry=64 levels=5", "no5lvl", "max", false,
                  true, false},
        // The option is read from a command line high in memory before any
        // page-fault handler exists.
        DepthCase{"entry64_5_down_high_cmdline",
                  "entry=64 levels=5 cmdline=0x1fff0000", "no5lvl", "max",
                  false, true, false},
        DepthCase{"entry32_up_high_cmdline", "entry=32 cmdline=0x1fff0000", "",
                  "max", true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace boot_test
