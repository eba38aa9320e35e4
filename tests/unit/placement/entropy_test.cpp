// The entropy source: which hardware sources feed the value and in what
// order, the report line for each combination, which bytes of the banner and
// of the boot parameter page enter the mix, and a fixed vector.
#include <bit>
#include <cstring>
#include <string>

#include "build_banner.h"
#include "kaslr.h"
#include "kaslr_internal.h"
#include "placement_env.h"

namespace placement_test {
namespace {

// Written from the description of the mix, independently of the stub's
// code: rotate right by 7 and XOR, over the banner's whole words (strlen / 8)
// and the page's 512 words.
u64 oracle_seed(const char* banner, const void* page) {
  u64 h = 0;
  for (size_t i = 0; i < std::strlen(banner) / 8; ++i) {
    u64 w;
    std::memcpy(&w, banner + 8 * i, 8);
    h = std::rotr(h, 7) ^ w;
  }
  for (int i = 0; i < 512; ++i) {
    u64 w;
    std::memcpy(&w, static_cast<const u8*>(page) + 8 * i, 8);
    h = std::rotr(h, 7) ^ w;
  }
  return h;
}

u64 oracle_fold(u64 h) {
  const unsigned __int128 p =
      static_cast<unsigned __int128>(h) * 0x5d6008cbf3848dd3ull;
  return static_cast<u64>(p) + static_cast<u64>(p >> 64);
}

// The i8254's counter 0 behind the read-back command: each latch answers
// status, low byte, high byte. The first `null_latches` latches report a
// count not loaded yet (status bit 6).
class ReadbackTimer : public hw::sim::PortDevice {
 public:
  ReadbackTimer(int null_latches, std::vector<u16> counts)
      : null_latches_(null_latches), counts_(std::move(counts)) {}

  u32 read(u16 port, int) override {
    if (port != 0x40) return 0xff;
    const size_t latch = latches_ > 0 ? static_cast<size_t>(latches_ - 1) : 0;
    const u16 count = counts_[std::min(latch, counts_.size() - 1)];
    switch (phase_++) {
      case 0:
        return latches_ <= null_latches_ ? 0x40 | 0x30 : 0x30;
      case 1:
        return count & 0xff;
      default:
        return count >> 8;
    }
  }
  void write(u16 port, int, u32 value) override {
    writes.push_back({port, static_cast<u8>(value)});
    if (port == 0x43 && value == 0xc2) {
      ++latches_;
      phase_ = 0;
    }
  }

  std::vector<std::pair<u16, u8>> writes;
  int latches() const { return latches_; }

 private:
  int null_latches_;
  std::vector<u16> counts_;
  int latches_ = 0;
  int phase_ = 0;
};

class EntropyTest : public PlacementEnv {
 protected:
  void SetUp() override {
    PlacementEnv::SetUp();
    // A page with a pattern, so that every word differs.
    u8* page = reinterpret_cast<u8*>(bp_);
    for (int i = 0; i < 4096; ++i) page[i] = static_cast<u8>(i * 7 + 3);
    timer_ = new ReadbackTimer(0, {0x1234});
    hw::sim::bind_ports(0x40, 4, timer_);
  }
  void TearDown() override {
    hw::sim::unbind_ports(timer_);
    delete timer_;
    PlacementEnv::TearDown();
  }
  u64 seed() const { return oracle_seed(build_banner, bp_); }

  ReadbackTimer* timer_ = nullptr;
};

// A banner as long as a full-size build's (173 characters).
constexpr char kTestBanner[] =
    "7.0.14-44-morlane (builder@buildhost.morlane.example.org) (g++ (Debian "
    "12.2.0-14) 12.2.0, GNU ld (GNU Binutils for Debian) 2.40) #12 SMP "
    "preempt Fri Dec 18 09:00:00 UTC 2026";

constexpr unsigned long kRdrandValue = 0x0123456789abcdefull;
constexpr u64 kTsc = 0x1122334455667788ull;
constexpr u16 kTimerCount = 0x1234;

struct SourceCase {
  const char* name;
  bool rdrand;
  unsigned rdrand_failures;  // before the queued value
  bool tsc;
  const char* line;
  bool uses_rdrand;
  bool uses_tsc;
  bool uses_timer;
};

const SourceCase kSourceCases[] = {
    {"rdrand_and_tsc", true, 0, true, "Physical KASLR using RDRAND RDTSC...\n",
     true, true, false},
    {"rdrand_tenth_try", true, 9, true,
     "Physical KASLR using RDRAND RDTSC...\n", true, true, false},
    {"rdrand_fails_tsc", true, 10, true,
     "Physical KASLR using RDRAND RDTSC...\n", false, true, false},
    {"rdrand_only", true, 0, false, "Physical KASLR using RDRAND...\n", true,
     false, false},
    {"rdrand_fails_no_tsc", true, 10, false,
     "Physical KASLR using RDRAND i8254...\n", false, false, true},
    {"tsc_only", false, 0, true, "Physical KASLR using RDTSC...\n", false, true,
     false},
    {"timer_only", false, 0, false, "Physical KASLR using i8254...\n", false,
     false, true},
};

TEST_F(EntropyTest, SourcesAndReportLine) {
  for (const SourceCase& c : kSourceCases) {
    SCOPED_TRACE(c.name);
    hw::sim::reset();
    hw::sim::set_phys_base(arena_->data());
    hw::sim::bind_ports(0x40, 4, timer_);
    hw::sim::set_hlt_hook([] { throw HaltedError{}; });
    cpu_capability_record = {};
    console_text().clear();
    set_cpu(c.rdrand, c.tsc);
    hw::sim::set_rdrand_failures(c.rdrand_failures);
    hw::sim::queue_rdrand({kRdrandValue});
    hw::sim::set_tsc(kTsc, 1);
    const int latches_before = timer_->latches();

    u64 expected = seed();
    if (c.uses_rdrand) expected ^= kRdrandValue;
    if (c.uses_tsc) expected ^= kTsc;
    if (c.uses_timer) expected ^= kTimerCount;

    EXPECT_EQ(kaslr_get_random_long("Physical"), oracle_fold(expected));
    EXPECT_EQ(console_text(), c.line);
    EXPECT_EQ(timer_->latches() - latches_before, c.uses_timer ? 1 : 0);
    // RDRAND is tried at most ten times, and not at all without the feature.
    const unsigned tries = c.rdrand ? std::min(c.rdrand_failures + 1, 10u) : 0u;
    EXPECT_EQ(hw::sim::rdrand_calls(), tries);
  }
}

TEST_F(EntropyTest, SilentCallWritesNothingAndGivesTheSameValue) {
  set_cpu(true, true);
  hw::sim::queue_rdrand({kRdrandValue});
  hw::sim::set_tsc(kTsc, 0);
  const u64 silent = kaslr_get_random_long(nullptr);
  EXPECT_EQ(console_text(), "");
  hw::sim::queue_rdrand({kRdrandValue});
  EXPECT_EQ(kaslr_get_random_long("Virtual"), silent);
  EXPECT_EQ(console_text(), "Virtual KASLR using RDRAND RDTSC...\n");
}

TEST_F(EntropyTest, TimerReadBackRepeatsUntilTheCountIsLoaded) {
  hw::sim::unbind_ports(timer_);
  ReadbackTimer timer(2, {0x1111, 0x2222, 0xbeef});
  hw::sim::bind_ports(0x40, 4, &timer);
  set_cpu(false, false);

  EXPECT_EQ(kaslr_get_random_long(nullptr), oracle_fold(seed() ^ 0xbeef));
  EXPECT_EQ(timer.latches(), 3);
  // Only read-back commands go to the mode port; nothing is written to the
  // counter.
  for (const auto& [port, value] : timer.writes) {
    EXPECT_EQ(port, 0x43);
    EXPECT_EQ(value, 0xc2);
  }
  hw::sim::unbind_ports(&timer);
}

TEST_F(EntropyTest, TimerThatNeverSettlesDoesNotHang) {
  hw::sim::unbind_ports(timer_);
  ReadbackTimer timer(1 << 30, {0xbeef});
  hw::sim::bind_ports(0x40, 4, &timer);
  set_cpu(false, false);
  EXPECT_EQ(kaslr_get_random_long(nullptr), oracle_fold(seed() ^ 0xbeef));
  EXPECT_GT(timer.latches(), 1);
  hw::sim::unbind_ports(&timer);
}

TEST_F(EntropyTest, WithoutPortHooksTheTimerIsReadDirectly) {
  // The UEFI road never installs the console's port hooks.
  io_port_hooks = {nullptr, nullptr, nullptr};
  serial_port_base = 0;
  set_cpu(false, false);
  EXPECT_EQ(kaslr_get_random_long("EFI"), oracle_fold(seed() ^ kTimerCount));
  EXPECT_EQ(timer_->latches(), 1);
}

TEST_F(EntropyTest, EveryPageByteAndOnlyTheLeadingBannerWordsCount) {
  set_cpu(false, true);
  hw::sim::set_tsc(kTsc, 0);
  const u64 base = kaslr_get_random_long(nullptr);
  EXPECT_EQ(base, oracle_fold(seed() ^ kTsc));
  u8* page = reinterpret_cast<u8*>(bp_);
  for (int offset : {0, 1, 7, 0x1f1, 0x800, 4088, 4095}) {
    SCOPED_TRACE(offset);
    page[offset] ^= 0x01;
    EXPECT_NE(kaslr_get_random_long(nullptr), base);
    page[offset] ^= 0x01;
  }
  EXPECT_EQ(kaslr_get_random_long(nullptr), base);

  // A banner of 173 characters: 21 whole words; the last five characters
  // are not read.
  std::string banner(kTestBanner);
  ASSERT_EQ(banner.size(), 173u);
  const u64 hash = kaslr_seed_hash(banner.c_str(), 21, bp_);
  EXPECT_EQ(hash, oracle_seed(banner.c_str(), bp_));
  for (int offset : {168, 170, 172}) {
    banner[offset] = 'y';
    EXPECT_EQ(kaslr_seed_hash(banner.c_str(), 21, bp_), hash) << offset;
  }
  for (int offset : {0, 100, 167}) {
    banner[offset] ^= 1;
    EXPECT_NE(kaslr_seed_hash(banner.c_str(), 21, bp_), hash) << offset;
    banner[offset] ^= 1;
  }
  // Without a record the page counts as zeros.
  static const u8 zeros[4096] = {};
  EXPECT_EQ(kaslr_seed_hash(banner.c_str(), 21, nullptr),
            oracle_seed(banner.c_str(), zeros));
}

TEST_F(EntropyTest, FixedVector) {
  // Computed by hand from the mix's definition for this banner and the
  // fixture's page pattern (byte i = 7i + 3).
  static_assert(sizeof(kTestBanner) == 174);
  const u64 hash = kaslr_seed_hash(kTestBanner, 21, bp_);
  EXPECT_EQ(hash, 0x3b583781f3a3ab04ull);
  EXPECT_EQ(kaslr_fold(hash), 0x74d45a7afe888583ull);
  EXPECT_EQ(kaslr_fold(hash ^ kRdrandValue ^ kTsc), 0x471fed5d8274e99eull);
  EXPECT_EQ(kaslr_fold(hash ^ 0xbeef), 0x7154c9d4100aa686ull);
}

TEST_F(EntropyTest, BannerCarriesTheReleaseAndItsWholeWordsAreHashed) {
  EXPECT_EQ(std::strncmp(build_banner, "7.0.14-44-morlane (", 19), 0);
  EXPECT_EQ(build_banner_hashed_words, std::strlen(build_banner) / 8);
}

}  // namespace
}  // namespace placement_test
