/*
 * Tests the number parsers by value and by the position where each stops, which a caller needs to
 * go on with the rest of the text. Tables fix the prefix, sign, wrap-around and suffix rules, and
 * random digit strings are compared with the C library's strtoull.
 */
#include "number_parse.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>

namespace {

struct Case {
  const char* text;
  // The memparse table shares this type but leaves base unused at 0.
  unsigned base;
  u64 value;
  int consumed;
};

TEST(SimpleStrtoull, BasesPrefixesAndStops) {
  const Case cases[] = {
      {"0x1f", 0, 0x1f, 4},
      {"0X1F", 0, 0x1f, 4},
      {"0xg", 0, 0, 1},   // "0x" without a hex digit: octal 0
      {"0xg", 16, 0, 2},  // base 16 steps over "0x" anyway
      {"017", 0, 15, 3},
      {"018", 0, 1, 2},
      {"0", 0, 0, 1},
      {"19", 0, 19, 2},
      {"1f", 16, 0x1f, 2},
      {"0x10", 10, 0, 1},
      {"z", 0, 0, 0},
      {" 5", 0, 0, 0},  // no blank skipped
      {"-5", 10, 0, 0},
      {"+5", 10, 0, 0},  // no sign
      {"123abc", 10, 123, 3},
      {"777", 8, 0777, 3},
      {"1012", 2, 5, 3},
      {"fF", 16, 0xff, 2},
      {"18446744073709551615", 10, ~0ull, 20},
      {"18446744073709551616", 10, 0, 20},  // wraps
      {"18446744073709551617", 0, 1, 20},
      {"0x10000000000000001", 0, 1, 19},
      // Above base 16 only hexadecimal digits count; the NUL never does.
      {"1g", 20, 1, 1},
      {"fz", 36, 15, 1},
      {"", 36, 0, 0},
  };
  for (const Case& c : cases) {
    char* end = nullptr;
    EXPECT_EQ(simple_strtoull(c.text, &end, c.base), c.value)
        << c.text << " base " << c.base;
    EXPECT_EQ(end - c.text, c.consumed) << c.text << " base " << c.base;
  }
  // A null end pointer is allowed when the position is not wanted.
  EXPECT_EQ(simple_strtoull("42", nullptr, 0), 42u);
}

TEST(SimpleStrtoull, AgreesWithTheCLibraryOnPlainDigits) {
  std::mt19937_64 rng(99);
  const char digits[] = "0123456789abcdefABCDEF";
  for (int round = 0; round < 5000; ++round) {
    const unsigned bases[] = {0, 8, 10, 16};
    const unsigned base = bases[rng() % 4];
    std::string s;
    // In bases 8 and 10 parsing stops right after this prefix's 0. At least one digit follows, so
    // a bare "0x" does not arise.
    if (rng() % 3 == 0) s = "0x";
    const int len = 1 + static_cast<int>(rng() % 14);
    // 22 leaves out the literal's NUL.
    for (int i = 0; i < len; ++i) s += digits[rng() % 22];
    char *end_ours, *end_libc;
    errno = 0;
    const u64 want =
        std::strtoull(s.c_str(), &end_libc, static_cast<int>(base));
    ASSERT_EQ(errno, 0) << s;  // 14 digits never overflow
    EXPECT_EQ(simple_strtoull(s.c_str(), &end_ours, base), want)
        << s << " base " << base;
    EXPECT_EQ(end_ours, end_libc) << s << " base " << base;
  }
}

// One minus is taken and the rest is parsed as unsigned: "--1" stops at the second minus with 0
// after 1 character, and 2^64 - 1 comes back as -1.
TEST(SimpleStrtoll, LeadingMinusNegates) {
  struct SCase {
    const char* text;
    s64 value;
    int consumed;
  } cases[] = {
      {"-12", -12, 3},
      {"-0x10", -16, 5},
      {"34", 34, 2},
      {"--1", 0, 1},
      {"-9223372036854775808", INT64_MIN, 20},
      {"18446744073709551615", -1, 20},
  };
  for (const SCase& c : cases) {
    char* end = nullptr;
    EXPECT_EQ(simple_strtoll(c.text, &end, 0), c.value) << c.text;
    EXPECT_EQ(end - c.text, c.consumed) << c.text;
  }
}

// A suffix counts as one consumed character. 16E is 2^4 times 2^60, or 2^64, which leaves 0 in 64
// bits; "512m@0x1000" stops at '@' so the caller can read what follows.
TEST(Memparse, SuffixesArePowersOf1024) {
  const Case cases[] = {
      {"4G", 0, 0x100000000ull, 2},
      {"12", 0, 12, 2},
      {"1k", 0, 1024, 2},
      {"2M", 0, 2ull << 20, 2},
      {"0x10K", 0, 0x4000, 5},
      {"3t", 0, 3ull << 40, 2},
      {"1P", 0, 1ull << 50, 2},
      {"1e", 0, 1ull << 60, 2},
      {"16E", 0, 0, 3},  // shifted out, no overflow check
      {"3Q", 0, 3, 1},
      {"G", 0, 0, 1},
      {"512m@0x1000", 0, 512ull << 20, 4},
  };
  for (const Case& c : cases) {
    char* end = nullptr;
    EXPECT_EQ(memparse(c.text, &end), c.value) << c.text;
    EXPECT_EQ(end - c.text, c.consumed) << c.text;
  }
  EXPECT_EQ(memparse("1K", nullptr), 1024u);
}

}  // namespace
