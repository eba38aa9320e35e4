// The setup's CPU check: level and feature refusals with their messages,
// and the vendor-specific ways of switching a feature on.
#include "setup_fixture.h"

namespace {

namespace sim = setup16::sim;

// Bits 0, 5, 6, 8 and 15 give 0x8161, and bits 24, 25 and 26 add 0x07000000.
constexpr u32 kBaseline = 0x07008161;  // fpu msr pae cx8 cmov fxsr sse sse2
constexpr u32 kSse = 1u << 25, kSse2 = 1u << 26, kCx8 = 1u << 8;
constexpr u32 kPae = 1u << 6, kCmov = 1u << 15;
constexpr u32 kLm = 1u << 29;

class SetupCpuCheck : public SetupTest {
 protected:
  // Scripts the CPUID leaves for one processor. The vendor must have at least 12 characters, since
  // exactly 12 bytes are copied. Leaf 0x80000000 answers 0x80000008, so leaf 0x80000001 with the
  // long-mode bit counts as present even when lm is false and the bit reads 0.
  void cpu(const char* vendor, u32 family, u32 model, u32 edx, bool lm,
           u32 max_leaf = 7) {
    u32 w[3];
    std::memcpy(w, vendor, 12);
    // Leaf 0 answers the vendor text as EBX, EDX, ECX.
    hw::sim::set_cpuid(0, 0, {max_leaf, w[0], w[2], w[1]});
    set_leaf1(family, model, edx);
    hw::sim::set_cpuid(0x80000000, 0, {0x80000008, 0, 0, 0});
    hw::sim::set_cpuid(0x80000001, 0, {0, 0, 0, lm ? kLm : 0});
  }
  // Kept apart from cpu() so that an MSR hook can change the features while the check is running.
  // Family 6, model 0xa gives the signature 0x6a0; there are no extended fields, so each number
  // has to fit in four bits.
  void set_leaf1(u32 family, u32 model, u32 edx) {
    hw::sim::set_cpuid(1, 0, {family << 8 | model << 4, 0, 0, edx});
  }
  int check() { return setup16::realmode_cpu_check(); }
  const std::string& text() { return sim::teletype(); }
};

TEST_F(SetupCpuCheck, AcceptsABaselineLongModeProcessor) {
  cpu("GenuineIntel", 6, 0xa, kBaseline, true);
  EXPECT_EQ(check(), 0);
  EXPECT_EQ(text(), "");
  EXPECT_EQ(cpu_capability_record.level, 64u);
}

TEST_F(SetupCpuCheck, RefusesA32BitProcessorNamingItsLevel) {
  // Without long mode the level message replaces the feature list, even if sse2 is missing as
  // well. Family 15 is still named i686, and with a highest leaf of 0 the family in leaf 1 is not
  // used, which leaves i486.
  struct Case {
    u32 family, edx, max_leaf;
    const char* name;
  } cases[] = {
      {6, kBaseline, 7, "i686"},
      {6, kBaseline & ~kSse2, 7, "i686"},  // the level message only
      {15, kBaseline, 7, "i686"},
      {5, kBaseline, 7, "i586"},
      {6, kBaseline, 0, "i486"},  // no leaf 1
  };
  for (const Case& c : cases) {
    // Empties the teletype text too, so each comparison sees the output of one case only.
    SetUp();
    cpu("GenuineIntel", c.family, 1, c.edx, false, c.max_leaf);
    EXPECT_EQ(check(), -1);
    EXPECT_EQ(text(), std::string("This kernel requires an x86-64 CPU, but "
                                  "only detected an ") +
                          c.name + " CPU.\r\n");
  }
}

// Long mode is present here, so the refusal is about features. They are listed by rising bit
// number, whatever the order in the mask: pae is bit 6 and comes before cmov, bit 15.
TEST_F(SetupCpuCheck, ListsEveryMissingFeatureInOrder) {
  struct Case {
    u32 edx;
    const char* list;
  } cases[] = {
      {kBaseline & ~kSse2, "sse2 "},
      {kBaseline & ~(kCmov | kPae), "pae cmov "},
      {0, "fpu msr pae cx8 cmov fxsr sse sse2 "},
  };
  for (const Case& c : cases) {
    SetUp();
    cpu("GenuineIntel", 6, 0xf, c.edx, true);
    EXPECT_EQ(check(), -1);
    EXPECT_EQ(text(),
              std::string("This kernel requires the following features not "
                          "present on the CPU:\r\n") +
                  c.list + "\r\n");
  }
}

// Calls the printer directly, because the CPUID check alone would not produce these words. Bit 25
// of word 0 and bit 20 of word 3 have names, sse and nopl; the others print as numbers, such as
// 5:3 for bit 3 of word 5.
TEST_F(SetupCpuCheck, UnnamedBitsPrintAsWordAndBit) {
  u32 missing[CPU_CAPABILITY_WORDS] = {};
  missing[0] = 1u << 1 | kSse;
  missing[3] = 1u << 20;
  missing[5] = 1u << 3;
  missing[21] = 1u << 31;
  setup16::print_missing_features(missing);
  EXPECT_EQ(text(),
            "This kernel requires the following features not present on the "
            "CPU:\r\n0:1 sse nopl 5:3 21:31 \r\n");
}

TEST_F(SetupCpuCheck, AmdSseSwitchedOnThroughItsMsr) {
  constexpr u32 kMsr = 0xc0010015;
  cpu("AuthenticAMD", 0xf, 0x4, kBaseline & ~(kSse | kSse2), true);
  hw::sim::set_msr(kMsr, 0x1000000000008010ull);
  // Plays the processor's part: SSE and SSE2 show up in leaf 1 only once bit 15 of the MSR is
  // cleared. The check therefore has to read CPUID again after the write to succeed.
  hw::sim::set_wrmsr_hook([this](u32 msr, u64 v) {
    if (msr == kMsr && !(v & 0x8000)) set_leaf1(0xf, 0x4, kBaseline);
  });
  EXPECT_EQ(check(), 0);
  // Only bit 15 differs from the starting value, 0x8010 becoming 0x0010, so the read-modify-write
  // kept the other bits in both halves.
  EXPECT_EQ(hw::sim::msr(kMsr), 0x1000000000000010ull);
  EXPECT_EQ(text(), "");
}

// No hook is set, so leaf 1 still lacks SSE after the MSR write. The write shows that the fix was
// tried, and the message shows that its effect was checked.
TEST_F(SetupCpuCheck, VendorFixThatDoesNotHelpLeavesTheRefusal) {
  cpu("AuthenticAMD", 0xf, 0x4, kBaseline & ~kSse, true);
  EXPECT_EQ(check(), -1);
  EXPECT_TRUE(hw::sim::msr_written(0xc0010015));
  EXPECT_NE(text().find("\r\nsse \r\n"), std::string::npos) << text();
}

// SSE is missing in both cases, but something else is missing too, so the MSR must stay untouched.
TEST_F(SetupCpuCheck, AmdFixOnlyWhenNothingButSseIsMissing) {
  struct Case {
    u32 edx;
    bool lm;
  } cases[] = {
      {kBaseline & ~(kSse | kCx8), true},  // more than SSE in word 0
      {kBaseline & ~kSse, false},          // long mode missing too
  };
  for (const Case& c : cases) {
    SetUp();
    cpu("AuthenticAMD", 0xf, 0x4, c.edx, c.lm);
    EXPECT_EQ(check(), -1);
    EXPECT_FALSE(hw::sim::msr_written(0xc0010015)) << std::hex << c.edx;
  }
}

// The fix sets bits 1 and 7, turning 0x100 into 0x182. Leaf 1 is not changed by the write here, so
// a result of 0 means that cx8 is accepted although CPUID still does not report it.
TEST_F(SetupCpuCheck, CentaurCx8ThroughItsFeatureControl) {
  struct Case {
    u32 model;
    u32 edx;
    int result;
    bool msr_written;
  } cases[] = {
      {6, kBaseline & ~kCx8, 0, true},
      {9, kBaseline & ~kCx8, 0, true},
      {5, kBaseline & ~kCx8, -1, false},           // too old for the fix
      {6, kBaseline & ~(kCx8 | kPae), -1, false},  // more than cx8 missing
  };
  for (const Case& c : cases) {
    SetUp();
    cpu("CentaurHauls", 6, c.model, c.edx, true);
    hw::sim::set_msr(0x1107, 0x100);
    EXPECT_EQ(check(), c.result) << c.model;
    EXPECT_EQ(hw::sim::msr_written(0x1107), c.msr_written) << c.model;
    if (c.msr_written) {
      EXPECT_EQ(hw::sim::msr(0x1107), 0x182u);
    }
  }
}

TEST_F(SetupCpuCheck, TransmetaFeaturesReadWithTheMaskOpened) {
  constexpr u32 kMsr = 0x80860004;
  constexpr u64 kSaved = 0x123456780000ff00ull;
  cpu("GenuineTMx86", 6, 0, kBaseline & ~kCmov, true);
  hw::sim::set_msr(kMsr, kSaved);
  // Leaf 1 shows cmov only while the low half of the MSR is all ones. Success together with the
  // final value kSaved proves the order: open the mask, read the features, put the old mask back.
  hw::sim::set_wrmsr_hook([this](u32 msr, u64 v) {
    if (msr == kMsr)
      set_leaf1(6, 0, u32(v) == 0xffffffffu ? kBaseline : kBaseline & ~kCmov);
    EXPECT_EQ(v >> 32, kSaved >> 32) << "the high half is kept";
  });
  EXPECT_EQ(check(), 0);
  EXPECT_EQ(hw::sim::msr(kMsr), kSaved);
}

TEST_F(SetupCpuCheck, MainFlowHaltsOnARefusal) {
  // The baseline features are all there and only long mode is missing, so the halt follows from
  // the level check.
  cpu("GenuineIntel", 6, 1, kBaseline, false);
  EXPECT_THROW(setup16::realmode_setup_main(), sim::Halted);
  EXPECT_NE(text().find("Unable to boot - please use a kernel appropriate for "
                        "your CPU.\r\n"),
            std::string::npos)
      << text();
  EXPECT_TRUE(sim::calls_to(0x15).empty()) << "no probe after a refusal";
}

}  // namespace
