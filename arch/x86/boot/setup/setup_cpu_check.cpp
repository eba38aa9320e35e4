/*
 * Decides whether the CPU can run the kernel. read_features fills cpu_capability_record, and
 * compute_missing compares it with kRequired. A gap in word 0 alone gets one attempt at a
 * vendor-specific fix, followed by a second comparison. A CPU that still falls short gets a
 * printed reason and the result -1, on which the main flow halts.
 */
#include "cpu_capabilities.h"
#include "hw/cpu.h"
#include "setup.h"
#include "setup_string.h"

namespace setup16 {

namespace {

constexpr u32 kLongModeLevel = 64;
constexpr u32 kFeatureLongMode = 29;  // word 1

// fpu, msr, pae, cx8, cmov, fxsr, sse, sse2; lm.
constexpr u32 kRequired[CPU_CAPABILITY_WORDS] = {0x07008161, 0x20000000};

constexpr u32 kSse = 1u << 25, kSse2 = 1u << 26, kCx8 = 1u << 8;

constexpr u32 kMsrAmdHwcr = 0xc0010015;  // bit 15 turns SSE off
constexpr u32 kMsrCentaurFcr = 0x1107;
constexpr u32 kMsrTransmetaCpuid = 0x80860004;

struct FeatureName {
  u8 word;
  u8 bit;
  const char* name;
};
// Ascending (word, bit); the closing entry has an empty name.
constexpr FeatureName kFeatureNames[] = {
    {0, 0, "fpu"},   {0, 5, "msr"},   {0, 6, "pae"},    {0, 8, "cx8"},
    {0, 15, "cmov"}, {0, 24, "fxsr"}, {0, 25, "sse"},   {0, 26, "sse2"},
    {1, 29, "lm"},   {3, 20, "nopl"}, {3, 25, "cpuid"}, {21, 31, ""},
};

// Holds the result of the latest compute_missing; try_vendor_fixes reads it to choose a case, so
// the comparison must come first.
u32 missing[CPU_CAPABILITY_WORDS];

// Resets the words and level before probing because the AMD fix runs it a second time. The
// long-mode bit overrides whatever level the probe left with 64.
void read_features() {
  cpu_capability_info& rec = cpu_capability_record;
  memset(rec.words, 0, sizeof rec.words);
  rec.level = 4;
  probe_cpu_capabilities();
  if (rec.words[1] & (1u << kFeatureLongMode)) rec.level = kLongModeLevel;
}

// Which words have missing bits (bit n = word n).
u32 compute_missing() {
  u32 words_missing = 0;
  for (int i = 0; i < CPU_CAPABILITY_WORDS; ++i) {
    // Without SSE2, word 0 leaves 0x04000000 and the result is 1; without long mode, word 1 leaves
    // 0x20000000 and the result is 2.
    missing[i] = kRequired[i] & ~cpu_capability_record.words[i];
    if (missing[i]) words_missing |= 1u << i;
  }
  return words_missing;
}

bool vendor_is(const char* name) {
  return !memcmp(cpu_capability_record.vendor, name, 12);
}

// The known processor-specific ways of switching a missing feature on.
void try_vendor_fixes() {
  cpu_capability_info& rec = cpu_capability_record;
  // Applies only if nothing but SSE and SSE2 is missing. The features are probed again after the
  // MSR write, so the record shows whether it helped.
  if (vendor_is("AuthenticAMD") && !(missing[0] & ~(kSse | kSse2))) {
    const u64 hwcr = hw::rdmsr(kMsrAmdHwcr);
    hw::wrmsr(kMsrAmdHwcr, hwcr & ~(u64(1) << 15));
    read_features();
  } else if (vendor_is("CentaurHauls") && rec.model >= 6 &&
             missing[0] == kCx8) {
    const u64 fcr = hw::rdmsr(kMsrCentaurFcr);
    hw::wrmsr(kMsrCentaurFcr, fcr | 0x82);
    // The bit is entered by hand here, with no new probe.
    rec.words[0] |= kCx8;
  } else if (vendor_is("GenuineTMx86")) {
    const u64 saved = hw::rdmsr(kMsrTransmetaCpuid);
    // The low 32 bits are set just for the CPUID read; the old value then goes back, while word 0
    // keeps what was read.
    hw::wrmsr(kMsrTransmetaCpuid, saved | 0xffffffffu);
    rec.words[0] = hw::cpuid(1).edx;
    hw::wrmsr(kMsrTransmetaCpuid, saved);
  }
}

void print_level_name(u32 level) {
  // Level 15 prints as i686, level 5 as i586.
  if (level == kLongModeLevel)
    puts("x86-64");
  else
    setup_printf("i%d86", level == 15 ? 6 : static_cast<int>(level));
}

}  // namespace

void print_missing_features(const u32* missing) {
  puts("This kernel requires the following features not present on the CPU:\n");
  // The cursor only moves forward, so one pass serves all words. Bit 29 of word 1 prints "lm"; a
  // bit without an entry, say bit 5 of word 3, prints "3:5".
  const FeatureName* entry = kFeatureNames;
  for (int word = 0; word < CPU_CAPABILITY_WORDS; ++word) {
    for (int bit = 0; bit < 32; ++bit) {
      // The table is sorted: move past entries before (word, bit).
      while (entry->name[0] &&
             (entry->word < word || (entry->word == word && entry->bit < bit)))
        ++entry;
      if (!(missing[word] & (1u << bit))) continue;
      if (entry->name[0] && entry->word == word && entry->bit == bit)
        setup_printf("%s ", entry->name);
      else
        setup_printf("%d:%d ", word, bit);
    }
  }
  putchar('\n');
}

int realmode_cpu_check() {
  read_features();
  u32 words_missing = compute_missing();
  // Exactly 1 means word 0 alone has gaps; a CPU without long mode never reaches the MSR writes.
  if (words_missing == 1) {
    try_vendor_fixes();
    words_missing = compute_missing();
  }
  const u32 level = cpu_capability_record.level;
  if (level >= kLongModeLevel && !words_missing) return 0;
  if (level < kLongModeLevel) {
    puts("This kernel requires an x86-64 CPU, but only detected an ");
    print_level_name(level);
    puts(" CPU.\n");
  } else {
    print_missing_features(missing);
  }
  return -1;
}

}  // namespace setup16
