// The paging depth the kernel core receives: switched 4 -> 5 and 5 -> 4
// through the low-memory area, or left alone, with the area's old contents
// given back.

#include <cstdint>
#include <cstdio>
#include <vector>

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
  return qemu_harness::sha256_hex(bytes);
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

namespace boot_test {
namespace {

// Reads count 64-bit words of guest memory through the monitor.
std::vector<unsigned long long> read_words(Qmp& qmp, unsigned long long at,
                                           int count) {
  char cmd[64];
  std::snprintf(cmd, sizeof cmd, "xp /%dgx 0x%llx", count, at);
  std::string reply = qmp.hmp(cmd);
  std::vector<unsigned long long> words;
  // Lines "ADDRESS: 0xWORD 0xWORD\r\n", JSON-escaped in the reply.
  for (size_t p = reply.find(": "); p != std::string::npos;
       p = reply.find(": ", p + 1)) {
    size_t q = p + 2;
    while (q < reply.size() && reply.compare(q, 2, "0x") == 0) {
      words.push_back(std::strtoull(reply.c_str() + q, nullptr, 16));
      q = reply.find_first_not_of("0123456789abcdefx", q);
      if (q == std::string::npos || reply[q] != ' ') break;
      ++q;
    }
  }
  return words;
}

// The 4 GiB identity map of the 32-bit entry, read from guest memory when
// the stub is about to enter the kernel core on it: one top-level page, one
// directory-pointer page with four entries, four directories of 2 MiB leaves
// with the flags 0x183 (the processor may add its accessed and dirty bits).
TEST(BootIdentityMap, Entry32BuildsA4GiBMapOfLargePages) {
  constexpr unsigned long long AD = 0x60;
  const unsigned long long pgt =
      0x1000000 + image_facts()["init_size"] - 0x21000;
  std::vector<unsigned long long> top, pdpt, pd0, pd3;
  BootSpec spec = boot_spec("entry=32", "nokaslr earlyprintk=serial");
  spec.watch = [&](Qmp& qmp, const std::function<std::string()>& serial) {
    if (serial().find("Booting the kernel") == std::string::npos) return false;
    qmp.stop();
    top = read_words(qmp, pgt, 2);
    pdpt = read_words(qmp, pgt + 0x1000, 6);
    pd0 = read_words(qmp, pgt + 0x2000, 4);
    pd3 = read_words(qmp, pgt + 0x5000 + 511 * 8, 1);
    qmp.cont();
    return true;
  };
  BootResult r = run_boot(spec);
  expect_probe_handoff(r, 0x10000);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0] & ~AD, (pgt + 0x1000) | 0x7);
  ASSERT_EQ(pdpt.size(), 6u);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(pdpt[size_t(i)] & ~AD, (pgt + 0x2000 + 0x1000ull * i) | 0x7);
  EXPECT_EQ(pdpt[4], 0u);
  ASSERT_EQ(pd0.size(), 4u);
  for (int j = 0; j < 4; ++j)
    EXPECT_EQ(pd0[size_t(j)] & ~AD, (0x200000ull * j) | 0x183);
  ASSERT_EQ(pd3.size(), 1u);
  EXPECT_EQ(pd3[0] & ~AD, (0x200000ull * 2047) | 0x183);
}

}  // namespace
}  // namespace boot_test
