// Placement randomisation on real boots: variety, alignment, what it must
// avoid, the memory options, and the relocation of the kernel core.

#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "boot_checks.h"

namespace boot_test {
namespace {

constexpr unsigned long long TWO_MIB = 0x200000;
constexpr unsigned long long LINK_VIRT = 0xffffffff81000000ull;

// Runs n boots, a few at a time.
std::vector<BootResult> run_many(const BootSpec& spec, int n) {
  std::vector<BootResult> results;
  results.resize(static_cast<size_t>(n));
  const int parallel = 4;
  for (int first = 0; first < n; first += parallel) {
    std::vector<std::thread> threads;
    for (int i = first; i < n && i < first + parallel; ++i)
      threads.emplace_back([&, i] { results[size_t(i)] = run_boot(spec); });
    for (auto& t : threads) t.join();
  }
  return results;
}

bool overlaps(unsigned long long a, unsigned long long alen,
              unsigned long long b, unsigned long long blen) {
  return a < b + blen && b < a + alen;
}

// Every boot: the probe passed, the placement is 2 MiB aligned, and the
// stub said "Performing relocations" exactly when the virtual address moved.
void expect_randomised_boot(const BootResult& r) {
  ASSERT_TRUE(r.probe_reached()) << r.serial;
  EXPECT_EQ(r.exit_status, PROBE_PASSED) << r.serial;
  EXPECT_EQ(r.probe.at("reloc"), "ok");
  EXPECT_EQ(r.probe.at("blob"), "ok");
  const unsigned long long phys = r.num("phys_load");
  const unsigned long long virt = r.num("virt_base");
  EXPECT_EQ(phys % TWO_MIB, 0u);
  EXPECT_EQ(virt % TWO_MIB, 0u);
  const bool relocated =
      r.serial.find("Performing relocations... ") != std::string::npos;
  EXPECT_EQ(relocated, virt != LINK_VIRT) << r.serial;
}

TEST(BootPlacement, RandomisedChoicesAvoidWhatTheLoaderPlaced) {
  // An initrd, the command line, boot_params and a setup_data chain where
  // the loader puts them.
  const std::string initrd = scratch_path("initrd.bin");
  std::string data(0x180000, '\0');
  std::mt19937 gen(7);
  for (char& c : data) c = char(gen());
  std::ofstream(initrd, std::ios::binary) << data;
  const unsigned long long initrd_addr = 0x6000000, initrd_len = data.size();
  const unsigned long long cmdline_addr = 0x9000000, bp_addr = 0xa000000;

  // Three setup_data records of 64 bytes, 0x100 apart.
  const unsigned long long sd_addr = 0xb000000, sd_span = 0x240;
  BootSpec spec = boot_spec(
      "entry=32 load=0x100000 initrd=0x6000000 "
      "cmdline=0x9000000 bp=0xa000000 sd=3 sdaddr=0xb000000",
      "earlyprintk=serial");
  spec.initrd = initrd;
  const auto results = run_many(spec, 20);
  std::remove(initrd.c_str());

  auto facts = image_facts();
  const unsigned long long needed = facts["needed_size"];
  // The moved image: the top stub_memory_span bytes of the buffer at
  // 0x1000000.
  const unsigned long long moved_end = 0x1000000 + facts["init_size"];
  const unsigned long long moved = moved_end - facts["stub_memory_span"];
  std::set<unsigned long long> phys, virt;
  for (const auto& r : results) {
    expect_randomised_boot(r);
    if (!r.probe_reached()) continue;
    const unsigned long long p = r.num("phys_load");
    phys.insert(p);
    virt.insert(r.num("virt_base"));
    EXPECT_FALSE(overlaps(p, needed, initrd_addr, initrd_len)) << std::hex << p;
    EXPECT_FALSE(overlaps(p, needed, cmdline_addr, 0x1000)) << std::hex << p;
    EXPECT_FALSE(overlaps(p, needed, bp_addr, 0x1000)) << std::hex << p;
    EXPECT_FALSE(overlaps(p, needed, sd_addr, sd_span)) << std::hex << p;
    EXPECT_EQ(r.num("setup_data_count"), 3u);
    EXPECT_FALSE(overlaps(p, needed, moved, moved_end - moved))
        << std::hex << p;
    EXPECT_EQ(r.num("initrd_addr"), initrd_addr);
    EXPECT_EQ(r.probe.at("initrd_sha256"), sha256_hex(data));
    EXPECT_EQ(r.probe.at("cmdline"), "earlyprintk=serial");
  }
  EXPECT_GE(phys.size(), 10u);
  EXPECT_GE(virt.size(), 10u);
}

// A loader's chain whose last record links back to its first: every walk of
// the stub is bounded, so the boot reaches the kernel core (whose own walk
// reports the chain as too long) with or without a randomised placement,
// and a random choice still avoids the records.
TEST(BootPlacement, LoopingSetupDataChainStillBoots) {
  const unsigned long long sd_addr = 0xb000000, sd_span = 0x240;
  for (const char* cmdline :
       {"nokaslr earlyprintk=serial", "earlyprintk=serial"}) {
    SCOPED_TRACE(cmdline);
    BootSpec spec =
        boot_spec("entry=32 sd=3 sdaddr=0xb000000 sdloop=1", cmdline);
    BootResult r = run_boot(spec);
    ASSERT_FALSE(r.timed_out) << r.serial;
    ASSERT_TRUE(r.probe_reached()) << r.serial;
    EXPECT_EQ(r.probe.at("setup_data.2").rfind("0xb000200 ", 0), 0u);
    EXPECT_EQ(r.probe.at("error"), "setup_data chain longer than 64 records");
    EXPECT_EQ(r.probe.at("reloc"), "ok");
    EXPECT_EQ(r.probe.at("blob"), "ok");
    EXPECT_FALSE(overlaps(r.num("phys_load"), image_facts()["needed_size"],
                          sd_addr, sd_span));
  }
}

// The memory options bound every choice: "mem=" caps the memory used, a
// "memmap=size$start" range is never chosen.
struct OptionCase {
  const char* name;
  const char* cmdline;
  unsigned long long lowest_forbidden, forbidden_end;  // [a, b) not used
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class BootMemoryOption : public ::testing::TestWithParam<OptionCase> {};

TEST_P(BootMemoryOption, ChoicesHonourIt) {
  const OptionCase& c = GetParam();
  BootSpec spec = boot_spec("entry=32", c.cmdline);
  spec.memory = "1G";
  auto facts = image_facts();
  std::set<unsigned long long> phys;
  for (const auto& r : run_many(spec, 8)) {
    expect_randomised_boot(r);
    if (!r.probe_reached()) continue;
    const unsigned long long p = r.num("phys_load");
    phys.insert(p);
    EXPECT_FALSE(overlaps(p, facts["needed_size"], c.lowest_forbidden,
                          c.forbidden_end - c.lowest_forbidden))
        << std::hex << p;
  }
  EXPECT_GE(phys.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Options, BootMemoryOption,
    ::testing::Values(OptionCase{"mem", "earlyprintk=serial mem=256M",
                                 0x10000000, 0x40000000},
                      OptionCase{"memmap",
                                 "earlyprintk=serial memmap=512M$0x8000000",
                                 0x8000000, 0x28000000}),
    [](const auto& info) { return std::string(info.param.name); });

// Four small "memmap" ranges fill the stub's list; a fifth, large one cannot
// be recorded, so the physical choice is refused (with the stub's word for
// it) instead of being made over the memory the fifth reserves.
TEST(BootPlacement, UnrecordedMemmapRangeRefusesThePhysicalChoice) {
  BootSpec spec = boot_spec(
      "entry=32",
      "earlyprintk=serial memmap=1M$0x3a000000 memmap=1M$0x3b000000 "
      "memmap=1M$0x3c000000 memmap=1M$0x3d000000 memmap=900M$0x2000000");
  spec.memory = "1G";
  const unsigned long long needed = image_facts()["needed_size"];
  for (const auto& r : run_many(spec, 4)) {
    ASSERT_TRUE(r.probe_reached()) << r.serial;
    EXPECT_TRUE(
        r.has("Aborted memory entries scan (more than 4 memmap= args)!"))
        << r.serial;
    EXPECT_FALSE(overlaps(r.num("phys_load"), needed, 0x2000000, 900ull << 20))
        << std::hex << r.num("phys_load");
  }
}

// With 8 GiB some choice lies above 4 GiB, which the 4 GiB map of the
// 32-bit entry does not cover: the page-fault handler maps it on demand.
TEST(BootPlacement, OutputAbove4GiBIsMappedOnDemand) {
  BootSpec spec = boot_spec("entry=32", "earlyprintk=serial");
  spec.memory = "8G";
  bool above = false;
  for (int round = 0; round < 4 && !above; ++round) {
    for (const auto& r : run_many(spec, 4)) {
      expect_randomised_boot(r);
      if (r.probe_reached() && r.num("phys_load") >= 0x100000000ull)
        above = true;
    }
  }
  EXPECT_TRUE(above) << "no choice above 4 GiB in 16 boots";
}

}  // namespace
}  // namespace boot_test
