/*
 * Exercises the two option scanners, which take a line, an option name and, for values, a caller's
 * buffer. Tables of fixed lines come first, then random lines judged by a separate word splitter,
 * then lines without a NUL that end at an inaccessible page. The last fixture places boot_params
 * and a command line in simulated physical memory and points active_boot_params at them, because
 * the boot-time wrappers take no line argument.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "boot/bootparam.h"
#include "cmdline.h"
#include "hwsim.h"

namespace {

struct FindCase {
  const char* line;
  const char* option;
  int bufsize;
  // Full length of the value even when the buffer cuts it, or -1 when no word matches.
  int result;
  const char* value;
};

TEST(CmdlineFindOption, ValueOfTheLastMatchingWord) {
  const FindCase cases[] = {
      {"console=abc console=de", "console", 16, 2, "de"},
      {"xconsole=abc", "console", 16, -1, ""},
      {"console", "console", 16, -1, ""},             // no '='
      {"cons=abc", "console", 16, -1, ""},            // prefix of the option
      {"consoleX=1 console=", "console", 16, 0, ""},  // empty value
      {"a console=ttyS0,115200n8 b", "console", 32, 14, "ttyS0,115200n8"},
      {"console=abcdefgh", "console", 4, 8, "abc"},  // cut, full length
      {"console=abcdefgh", "console", 1, 8, ""},
      {"console=x==y\tquiet", "console", 16, 4, "x==y"},
      {"  earlyprintk=serial,0x3f8  ", "earlyprintk", 32, 12, "serial,0x3f8"},
      {"con\x01sole=1 console=2", "console", 8, 1, "2"},  // 0x01 is a blank
      {"console=a\xa0"
       "b",
       "console", 8, 3,
       "a\xa0"
       "b"},  // 0xa0 is not
      {"console=one console=two xconsole=three", "console", 8, 3, "two"},
      {"", "console", 8, -1, ""},
  };
  for (const FindCase& c : cases) {
    char buf[64];
    // The '#' filling makes a missing terminator visible: a failed lookup must still store an
    // empty string.
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(cmdline_find_option(c.line, c.option, buf, c.bufsize), c.result)
        << c.line;
    EXPECT_STREQ(buf, c.value) << c.line;
  }
}

TEST(CmdlineFindOption, ZeroBufferSizeWritesNothing) {
  char buf[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(cmdline_find_option("console=ab", "console", buf, 0), 2);
  EXPECT_EQ(buf[0], '#');
}

// A null line differs from a line without the option: both give -1 for a value, but here the
// buffer keeps its old text.
TEST(CmdlineFindOption, NullLineLeavesBufferUntouched) {
  char buf[4] = "xy";
  EXPECT_EQ(cmdline_find_option(nullptr, "console", buf, 4), -1);
  EXPECT_STREQ(buf, "xy");
  EXPECT_EQ(cmdline_find_option_bool(nullptr, "quiet"), -1);
}

struct BoolCase {
  const char* line;
  const char* option;
  int result;
};

// Positions count from 1, which leaves 0 free for no match: in "quiet mem_encrypt=on" the second
// word starts at offset 6 and gives 7.
TEST(CmdlineFindOptionBool, PositionOfTheFirstExactWord) {
  const BoolCase cases[] = {
      {"quiet mem_encrypt=on", "mem_encrypt=on", 7},
      {"quiet mem_encrypt=on", "mem_encrypt", 0},
      {"mem mem_encrypt=on", "mem_encrypt=on", 5},
      {"quiet", "quiet", 1},
      {"  quiet", "quiet", 3},
      {"quiet=1 quiet", "quiet", 9},
      {"quietx quiet", "quiet", 8},
      {"qui quiet quiet", "quiet", 5},  // the first match counts
      {"nokaslr\tno5lvl", "no5lvl", 9},
      {"mem_encrypt=off mem_encrypt=on", "mem_encrypt=off", 1},
      {"quie", "quiet", 0},
      {"", "quiet", 0},
      {"a\xa0quiet", "quiet", 0},  // 0xa0 does not split
      {"a\x1fquiet", "quiet", 3},  // control bytes do
  };
  for (const BoolCase& c : cases)
    EXPECT_EQ(cmdline_find_option_bool(c.line, c.option), c.result)
        << c.line << " / " << c.option;
}

// An independent model of both scanners: split into words at bytes 0x01 to
// 0x20, then look at the words.
std::vector<std::pair<size_t, std::string>> words_of(const std::string& l) {
  std::vector<std::pair<size_t, std::string>> w;
  size_t i = 0;
  while (i < l.size()) {
    while (i < l.size() && static_cast<u8>(l[i]) <= 0x20) ++i;
    size_t j = i;
    while (j < l.size() && static_cast<u8>(l[j]) > 0x20) ++j;
    // Trailing blanks leave j equal to i, and no empty word is recorded.
    if (j > i) w.emplace_back(i, l.substr(i, j - i));
    i = j;
  }
  return w;
}

TEST(CmdlineScanners, AgreeWithAWordModelOnRandomLines) {
  std::mt19937 rng(1234);
  // The braces add no NUL, so sizeof counts exactly the seven choices. Few distinct letters make
  // matches with the short options frequent.
  const char alphabet[] = {'a', 'b', '=', ' ', '\t', 'a', 'b'};
  const char* options[] = {"a", "ab", "b=a", "a=", "aba"};
  for (int round = 0; round < 3000; ++round) {
    std::string line;
    const int len = static_cast<int>(rng() % 24);
    for (int i = 0; i < len; ++i) line += alphabet[rng() % sizeof alphabet];
    for (const char* opt : options) {
      const std::string o = opt;
      int want_pos = 0, want_len = -1;
      std::string want_val;
      for (const auto& [at, word] : words_of(line)) {
        // The flag scanner reports the first match, hence the test for 0, while the value below is
        // overwritten by each later match so that the last one stays.
        if (want_pos == 0 && word == o) want_pos = static_cast<int>(at) + 1;
        if (word.size() > o.size() && word.compare(0, o.size(), o) == 0 &&
            word[o.size()] == '=') {
          want_val = word.substr(o.size() + 1);
          want_len = static_cast<int>(want_val.size());
        }
      }
      char buf[8];
      EXPECT_EQ(cmdline_find_option_bool(line.c_str(), opt), want_pos)
          << '"' << line << "\" " << opt;
      EXPECT_EQ(cmdline_find_option(line.c_str(), opt, buf, sizeof buf),
                want_len)
          << '"' << line << "\" " << opt;
      EXPECT_EQ(std::string(buf), want_val.substr(0, sizeof buf - 1))
          << '"' << line << "\" " << opt;
    }
  }
}

// A line with no NUL that runs up to an inaccessible page: the scanners stop
// at the line's address rounded down to 16 plus 0x10000, which is the first
// byte of that page, so reading past the limit would crash the test.
class ScanLimit : public ::testing::Test {
 protected:
  static constexpr size_t kSpan = 0x10000;
  void SetUp() override {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Reserve enough to find a 64 KiB-aligned window.
    reserve_ = 2 * kSpan + page_;
    void* p = mmap(nullptr, reserve_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    map_ = static_cast<char*>(p);
    // Rounding up skips at most kSpan - 1 bytes, so the window and the guard page after it still
    // fit in the reservation.
    const uintptr_t aligned =
        (reinterpret_cast<uintptr_t>(map_) + kSpan - 1) & ~(kSpan - 1);
    window_ = reinterpret_cast<char*>(aligned);
    ASSERT_EQ(mprotect(window_ + kSpan, page_, PROT_NONE), 0);
  }
  void TearDown() override { munmap(map_, reserve_); }

  // Fill [window + start, limit) with text, padded in front with fill.
  char* line_ending_at_limit(size_t start, const std::string& tail, char fill) {
    // start must stay below 16: the address then rounds down to window_ and the limit falls on the
    // guard page. From 16 on, the limit would lie inside that page.
    char* line = window_ + start;
    std::memset(line, fill, kSpan - start);
    std::memcpy(window_ + kSpan - tail.size(), tail.data(), tail.size());
    return line;
  }

  size_t page_ = 0, reserve_ = 0;
  char* map_ = nullptr;
  char* window_ = nullptr;
};

TEST_F(ScanLimit, ValueIsCutAtTheLimit) {
  // All three starts round down to window_, so the value shortens as start grows: 65536 - 5 - 2 =
  // 65529 for start 5.
  for (size_t start : {0u, 5u, 15u}) {
    char* line = window_ + start;
    std::memset(line, 'v', kSpan - start);
    std::memcpy(line, "x=", 2);
    char buf[8];
    EXPECT_EQ(cmdline_find_option(line, "x", buf, sizeof buf),
              static_cast<int>(kSpan - start - 2));
    EXPECT_STREQ(buf, "vvvvvvv");
  }
}

// A word counts only once a blank or NUL is seen after it, and no byte at or beyond the limit may
// be read to find one.
TEST_F(ScanLimit, WordRunningIntoTheLimitDoesNotMatch) {
  char* line = line_ending_at_limit(7, "quiet", ' ');
  EXPECT_EQ(cmdline_find_option_bool(line, "quiet"), 0);
  line = line_ending_at_limit(7, "quiet ", ' ');
  // The word begins 6 bytes before the limit and the line at offset 7, so the 1-based position is
  // 65536 - 6 - 7 + 1 = 65524.
  EXPECT_EQ(cmdline_find_option_bool(line, "quiet"),
            static_cast<int>(kSpan - 6 - 7 + 1));
  line = line_ending_at_limit(3, "", 'q');
  EXPECT_EQ(cmdline_find_option_bool(line, "quiet"), 0);
  char buf[4];
  EXPECT_EQ(cmdline_find_option(line, "quiet", buf, sizeof buf), -1);
}

// The boot-time wrappers read the line named by the active boot_params.
class BootCmdline : public ::testing::Test {
 protected:
  void SetUp() override {
    hw::sim::reset();
    arena_ = std::make_unique<hw::sim::PhysArena>(0x40000);
    bp_ = hw::phys<boot_params>(0x1000);
    active_boot_params = bp_;
  }
  // The global is cleared before the arena is released, so it does not outlive the memory it
  // points to.
  void TearDown() override {
    active_boot_params = nullptr;
    arena_.reset();
  }
  // Splits the address into the two 32-bit fields; the text and its NUL must fit in the arena
  // behind phys.
  void set_line(u64 phys, const char* text) {
    std::strcpy(hw::phys<char>(phys), text);
    bp_->hdr.cmd_line_ptr = static_cast<u32>(phys);
    bp_->ext_cmd_line_ptr = static_cast<u32>(phys >> 32);
  }
  std::unique_ptr<hw::sim::PhysArena> arena_;
  boot_params* bp_ = nullptr;
};

TEST_F(BootCmdline, AddressCombinesBothHalves) {
  bp_->hdr.cmd_line_ptr = 0x2000;
  bp_->ext_cmd_line_ptr = 0x1;
  EXPECT_EQ(command_line_address(), 0x100002000ull);
  active_boot_params = nullptr;
  EXPECT_EQ(command_line_address(), 0u);
}

TEST_F(BootCmdline, WrappersScanTheActiveLine) {
  set_line(0x3000, "quiet earlyprintk=ttyS1 nokaslr");
  char buf[16];
  EXPECT_EQ(boot_cmdline_flag("nokaslr"), 25);
  EXPECT_EQ(boot_cmdline_flag("no5lvl"), 0);
  EXPECT_EQ(boot_cmdline_value("earlyprintk", buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "ttyS1");
}

TEST_F(BootCmdline, NoCommandLineGivesMinusOne) {
  // Address 0 means no command line, even though a NUL is stored there; an empty line elsewhere
  // would give 0 for the flag.
  set_line(0, "");
  char buf[4] = "ab";
  EXPECT_EQ(boot_cmdline_flag("quiet"), -1);
  EXPECT_EQ(boot_cmdline_value("console", buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "ab");
}

}  // namespace
