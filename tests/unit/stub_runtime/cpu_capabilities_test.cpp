/*
 * Feeds chosen CPUID answers, x87 probe results and a CR0 value to the simulated hardware and
 * checks the global record that the capability probe fills from them. Some tests call the probe
 * directly, others let the first feature query start it. The loops clear both the record and the
 * simulator before setting the next answers, so that no case sees words left by the one before.
 */
#include "cpu_capabilities.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hwsim.h"

namespace {

// Status word first, then control word; 0 and 0x037f are what FNINIT leaves on a working x87.
constexpr hw::FpuProbe kFpuPresent{0x0000, 0x037f};
constexpr hw::FpuProbe kNoFpu{0xffff, 0xffff};

// The array reference takes exactly 12 characters and the NUL, so a vendor text of another length
// does not compile.
void set_vendor(const char (&text)[13], u32 max_leaf) {
  u32 w[3];
  // GenuineIntel splits into Genu, ineI and ntel. The simulator takes its answer as EAX, EBX, ECX,
  // EDX, which is why the last two words change places below.
  std::memcpy(w, text, 12);
  // EBX, EDX, ECX hold the text's first, second and third four bytes.
  hw::sim::set_cpuid(0, 0, {max_leaf, w[0], w[2], w[1]});
}

class CpuCapabilities : public ::testing::Test {
 protected:
  void SetUp() override {
    hw::sim::reset();
    cpu_capability_record = {};
  }
  void TearDown() override {
    hw::sim::reset();
    cpu_capability_record = {};
  }
  const cpu_capability_info& rec() { return cpu_capability_record; }
};

TEST_F(CpuCapabilities, VendorAndFeatureWordsComeFromTheirLeaves) {
  set_vendor("GenuineIntel", 0x16);
  hw::sim::set_cpuid(1, 0, {0x000906ea, 0, 0x40000000 | 0x1, 0x10 | 0x1});
  hw::sim::set_cpuid(7, 0, {0, 0, 0x80, 0});
  hw::sim::set_cpuid(0x80000000, 0, {0x80000008, 0, 0, 0});
  hw::sim::set_cpuid(0x80000001, 0, {0, 0, 0x21, 0x20100800});

  EXPECT_TRUE(cpu_feature_present(CPU_FEATURE_TSC));
  EXPECT_TRUE(cpu_feature_present(CPU_FEATURE_RDRAND));
  EXPECT_TRUE(cpu_feature_present(CPU_FEATURE_LEAF7_ECX_BIT7));
  // A feature number is word * 32 + bit: 61 is bit 29 of word 1, set in 0x20100800.
  EXPECT_TRUE(cpu_feature_present(32 * 1 + 29));  // leaf 0x80000001 EDX
  EXPECT_TRUE(cpu_feature_present(32 * 6 + 5));   // leaf 0x80000001 ECX
  EXPECT_FALSE(cpu_feature_present(5));
  // 0x208 is 16 * 32 + 8, so it asks for bit 8 of word 16, where only bit 7 is set.
  EXPECT_FALSE(cpu_feature_present(0x208));

  EXPECT_EQ(std::string(rec().vendor, 12), "GenuineIntel");
  EXPECT_EQ(rec().words[0], 0x11u);
  EXPECT_EQ(rec().words[4], 0x40000001u);
  EXPECT_EQ(rec().words[16], 0x80u);
  EXPECT_EQ(rec().words[1], 0x20100800u);
  EXPECT_EQ(rec().words[6], 0x21u);
  for (int w : {2, 3, 5, 7, 8, 15, 17, 21}) EXPECT_EQ(rec().words[w], 0u) << w;
  // Five CPUID questions at most, and only once.
  EXPECT_EQ(hw::sim::cpuid_calls(), 5u);
}

TEST_F(CpuCapabilities, FamilyAndModelRules) {
  struct Case {
    u32 eax, family, model;
  } cases[] = {
      {0x000906ea, 6, 0x9e},    // family 6: extended model added
      {0x00a20f10, 0xf, 0x21},  // family 15: extended family never added
      {0x00010543, 5, 4},       // below 6: extended model ignored
      {0x00000000, 0, 0},
  };
  // In 0x000906ea bits 11:8 give family 6, bits 7:4 give 0xe and bits 19:16 give 9, so the model
  // is 0x9e. In 0x00a20f10 the model is built the same way from 1 and 2, but the family stays 0xf
  // although the extended family is 0xa.
  for (const Case& c : cases) {
    cpu_capability_record = {};
    hw::sim::reset();
    set_vendor("AuthenticAMD", 1);
    hw::sim::set_cpuid(1, 0, {c.eax, 0, 0, 0});
    probe_cpu_capabilities();
    EXPECT_EQ(rec().family, c.family) << std::hex << c.eax;
    EXPECT_EQ(rec().level, c.family) << std::hex << c.eax;
    EXPECT_EQ(rec().model, c.model) << std::hex << c.eax;
  }
}

// Leaf 1 is skipped for a basic maximum of 0x10000 while leaf 7 is still asked, so the upper bound
// holds for leaf 1 alone. The extended leaf needs a maximum from 0x80000001 to 0x8000ffff;
// 0x80000000 and 0x80010000 fall just outside.
TEST_F(CpuCapabilities, LeavesAreAskedOnlyWithinTheReportedMaximum) {
  struct Case {
    u32 max_basic, max_ext;
    bool leaf1, leaf7, ext;
  } cases[] = {
      {0, 0, false, false, false},
      {6, 0x80000001, true, false, true},
      {7, 0x80000000, true, true, false},
      {0x10000, 0x8000ffff, false, true, true},  // implausible basic maximum
      {1, 0x80010000, true, false, false},
  };
  for (const Case& c : cases) {
    cpu_capability_record = {};
    hw::sim::reset();
    set_vendor("GenuineIntel", c.max_basic);
    // Answers are set even for leaves above the maximum, so a probe that ignored the maximum would
    // pick them up and fail the test.
    hw::sim::set_cpuid(1, 0, {0, 0, 0x2, 0x2});
    hw::sim::set_cpuid(7, 0, {0, 0, 0x4, 0});
    hw::sim::set_cpuid(0x80000000, 0, {c.max_ext, 0, 0, 0});
    hw::sim::set_cpuid(0x80000001, 0, {0, 0, 0x8, 0x8});
    probe_cpu_capabilities();
    EXPECT_EQ(rec().words[4] == 0x2, c.leaf1) << c.max_basic;
    EXPECT_EQ(rec().words[16] == 0x4, c.leaf7) << c.max_basic;
    EXPECT_EQ(rec().words[6] == 0x8 && rec().words[1] == 0x8, c.ext)
        << std::hex << c.max_ext;
  }
}

TEST_F(CpuCapabilities, X87TestSetsBitZeroUntilLeafOneReplacesIt) {
  struct Case {
    hw::FpuProbe fpu;
    u32 max_basic, leaf1_edx, word0;
  } cases[] = {
      {kFpuPresent, 0, 0, 1},
      {kNoFpu, 0, 0, 0},
      {{0x0000, 0x107f}, 0, 0, 0},  // control word bit 12 set
      {{0x0001, 0x037f}, 0, 0, 0},  // status not clear
      {{0x0000, 0x003f}, 0, 0, 1},
      {kFpuPresent, 1, 0x10, 0x10},  // the CPU's own word replaces it
  };
  // The control word 0x003f passes like 0x037f, so bits 6, 8 and 9 do not matter, while bit 12
  // does. The last case expects 0x10 and not 0x11: leaf 1 overwrites the word instead of being
  // merged into it.
  for (const Case& c : cases) {
    cpu_capability_record = {};
    hw::sim::reset();
    hw::sim::set_fpu_probe(c.fpu);
    set_vendor("GenuineIntel", c.max_basic);
    hw::sim::set_cpuid(1, 0, {0, 0, 0, c.leaf1_edx});
    probe_cpu_capabilities();
    EXPECT_EQ(rec().words[0], c.word0)
        << std::hex << c.fpu.status << " " << c.fpu.control;
  }
}

TEST_F(CpuCapabilities, ProbeClearsEmulationAndTaskSwitchedFirst) {
  hw::sim::set_cr(0, 0x8000003f);
  probe_cpu_capabilities();
  // Only 0xc is gone from 0x3f: bit 2 (EM) and bit 3 (TS), either of which can make an x87
  // instruction trap. Paging, bit 31, must survive.
  EXPECT_EQ(hw::sim::cr(0), 0x80000033ul);
  EXPECT_EQ(hw::sim::fpu_probe_count(), 1u);
  EXPECT_NE(rec().probed, 0);
}

TEST_F(CpuCapabilities, RecordIsFilledOnceAndNeverRefreshed) {
  set_vendor("GenuineIntel", 1);
  hw::sim::set_cpuid(1, 0, {0, 0, 0, 0x10});
  EXPECT_TRUE(cpu_feature_present(CPU_FEATURE_TSC));
  const unsigned calls = hw::sim::cpuid_calls();
  // From here the hardware denies the TSC, so a second probe would show in the feature bit as well
  // as in the call count.
  hw::sim::set_cpuid(1, 0, {0, 0, 0, 0});
  probe_cpu_capabilities_once();
  EXPECT_TRUE(cpu_feature_present(CPU_FEATURE_TSC));
  EXPECT_EQ(hw::sim::cpuid_calls(), calls);
  EXPECT_EQ(hw::sim::fpu_probe_count(), 1u);
}

TEST_F(CpuCapabilities, BitsOutsideTheWordsAreAbsent) {
  set_vendor("GenuineIntel", 1);
  hw::sim::set_cpuid(1, 0, {0, 0, 0, 0xffffffff});
  // -1 and CPU_CAPABILITY_WORDS * 32 are the first numbers beyond either end; without a range
  // check they would read outside the word array.
  EXPECT_FALSE(cpu_feature_present(-1));
  EXPECT_FALSE(cpu_feature_present(CPU_CAPABILITY_WORDS * 32));
  EXPECT_TRUE(cpu_feature_present(31));
}

TEST_F(CpuCapabilities, RawQueryStoresAllFourRegisters) {
  // Four different values make swapped registers visible.
  hw::sim::set_cpuid(0x8000001f, 3, {1, 2, 3, 4});
  u32 a = 0, b = 0, c = 0, d = 0;
  cpuid_query_raw(0x8000001f, 3, &a, &b, &c, &d);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ(c, 3u);
  EXPECT_EQ(d, 4u);
}

}  // namespace
