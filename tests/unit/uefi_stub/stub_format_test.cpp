// The formatter's own values: the cases where it deliberately differs from
// the C library, and the edge cases of its rules. Every case runs with eight
// 64-bit argument slots (what a variadic call passes on x86-64).
#include "stub_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char UNTOUCHED = '~';

struct FormatCase {
  const char* name;
  const char* fmt;
  std::vector<u64> args;
  size_t size;
  // The first `size` bytes of the buffer afterwards; '~' marks a byte the
  // formatter left alone.
  std::string buffer;
  int result;
};

template <class T>
u64 arg(const T* p) {
  return reinterpret_cast<uintptr_t>(p);
}
u64 arg(s64 v) { return static_cast<u64>(v); }

const char16_t WIDE_MIX[] = {u'A', 0x00e9, 0x20ac, 0};
const char16_t PAIR[] = {0xd83d, 0xde00, 0};
const char16_t LONE_LOW[] = {0xdc00, 0};
const char16_t HIGH_THEN_A[] = {0xd800, u'A', 0};
const char16_t E_ACUTE[] = {0x00e9, 0};
const char16_t EURO[] = {0x20ac, 0};

std::string s(const char* text, size_t n) { return std::string(text, n); }
std::string padded(std::string text, size_t size) {
  text.resize(size, UNTOUCHED);
  return text;
}

const FormatCase kCases[] = {
    // Sizes and truncation.
    {"truncated", "hello", {}, 4, s("hel\0", 4), 5},
    {"size_zero", "hello", {}, 0, "", 5},
    {"size_one", "hello", {}, 1, s("\0", 1), 5},
    // Signed decimal.
    {"neg", "%d", {arg(-42)}, 8, padded(s("-42\0", 4), 8), 3},
    {"width", "%5d", {arg(-42)}, 8, padded(s("  -42\0", 6), 8), 5},
    {"left", "%-5d", {arg(-42)}, 8, padded(s("-42  \0", 6), 8), 5},
    {"zero", "%05d", {arg(-42)}, 8, padded(s("-0042\0", 6), 8), 5},
    {"plus", "%+d", {42}, 8, padded(s("+42\0", 4), 8), 3},
    {"space", "% d", {42}, 8, padded(s(" 42\0", 4), 8), 3},
    {"plus_zero", "%+d", {0}, 8, padded(s("+0\0", 3), 8), 2},
    {"precision", "%.3d", {7}, 8, padded(s("007\0", 4), 8), 3},
    {"precision0_of_0", "%.0d", {0}, 4, padded(s("\0", 1), 4), 0},
    {"width_precision0_of_0", "%5.0d", {0}, 8, padded(s("     \0", 6), 8), 5},
    {"precision_cancels_zero",
     "%08.3d",
     {7},
     12,
     padded(s("     007\0", 9), 12),
     8},
    {"int_minus_one_unsigned",
     "%u",
     {arg(-1)},
     12,
     padded(s("4294967295\0", 11), 12),
     10},
    {"u64_max",
     "%lu",
     {~0ull},
     24,
     padded(s("18446744073709551615\0", 21), 24),
     20},
    {"s64_min",
     "%ld",
     {0x8000000000000000ull},
     24,
     padded(s("-9223372036854775808\0", 21), 24),
     20},
    {"hhd", "%hhd", {255}, 4, padded(s("-1\0", 3), 4), 2},
    {"hhu", "%hhu", {300}, 4, padded(s("44\0", 3), 4), 2},
    {"hd", "%hd", {40000}, 8, padded(s("-25536\0", 7), 8), 6},
    // Hexadecimal and octal; %#x of 0 prints 0x0 (the C library: 0).
    {"hex",
     "%x %X %#x %#X",
     {255, 255, 255, 255},
     24,
     padded(s("ff FF 0xff 0XFF\0", 16), 24),
     15},
    {"hex_zero_pad", "%#08x", {255}, 12, padded(s("0x0000ff\0", 9), 12), 8},
    {"alt_hex_of_zero", "%#x", {0}, 8, padded(s("0x0\0", 4), 8), 3},
    {"alt_hex_width_of_zero", "%#5x", {0}, 8, padded(s("  0x0\0", 6), 8), 5},
    {"alt_hex_precision0_of_zero", "%#.0x", {0}, 4, padded(s("\0", 1), 4), 0},
    {"octal",
     "%o %#o %#o %#.3o",
     {8, 8, 0, 8},
     16,
     padded(s("10 010 0 010\0", 13), 16),
     12},
    // Pointers: sixteen digits by default (the C library prints 0x1234).
    {"pointer",
     "%p",
     {0x1234},
     20,
     padded(s("0000000000001234\0", 17), 20),
     16},
    {"pointer_alt",
     "%#p",
     {0x1234},
     20,
     padded(s("0x0000000000001234\0", 19), 20),
     18},
    {"pointer_precision", "%.4p", {0x1234}, 8, padded(s("1234\0", 5), 8), 4},
    // Flags that do nothing for these conversions.
    {"alt_decimal", "%#d %#u", {5, 5}, 8, padded(s("5 5\0", 4), 8), 3},
    {"zero_char", "%05c", {'A'}, 8, padded(s("    A\0", 6), 8), 5},
    // Unsupported directives end the output.
    {"percent_after_width", "a%5%b", {}, 4, padded(s("a\0", 2), 4), 1},
    {"percent_at_end", "abc%", {}, 8, padded(s("abc\0", 4), 8), 3},
    {"size_t_modifier", "a%zub", {1}, 4, padded(s("a\0", 2), 4), 1},
    {"n_conversion", "a%nb", {0}, 4, padded(s("a\0", 2), 4), 1},
    // Star width and precision.
    {"star_width", "%*d", {5, 42}, 8, padded(s("   42\0", 6), 8), 5},
    {"negative_star_width",
     "%*d",
     {arg(-5), 42},
     8,
     padded(s("42   \0", 6), 8),
     5},
    {"negative_star_precision",
     "%.*d",
     {arg(-1), 0},
     4,
     padded(s("0\0", 2), 4),
     1},
    // Width digits wrap in 32 bits (the C library refuses such a width).
    // Only a negative "*" width left-justifies: digits that wrap negative
    // give a width that pads nothing, on either side.
    {"digit_width_wraps_negative",
     "%4294967291d|",
     {42},
     8,
     padded(s("42|\0", 4), 8),
     3},
    {"digit_width_wraps_negative_left",
     "%-4294967291d|",
     {42},
     8,
     padded(s("42|\0", 4), 8),
     3},
    {"digit_width_wraps_negative_text",
     "%4294967291s|%4294967291c|",
     {arg("ab"), 'c'},
     8,
     padded(s("ab|c|\0", 6), 8),
     5},
    {"digit_width_wraps_to_int_min",
     "%2147483648c|%2147483648d|",
     {'c', 7},
     8,
     padded(s("c|7|\0", 5), 8),
     4},
    {"digit_width_wraps_positive",
     "%4294967301d|",
     {42},
     8,
     padded(s("   42|\0", 7), 8),
     6},
    // Null strings.
    {"null", "%s", {0}, 8, padded(s("(null)\0", 7), 8), 6},
    {"null_short_precision", "%.5s", {0}, 4, padded(s("\0", 1), 4), 0},
    {"null_width", "%10s", {0}, 12, padded(s("    (null)\0", 11), 12), 10},
    {"null_wide", "%ls", {0}, 8, padded(s("(null)\0", 7), 8), 6},
    // UTF-16 text.
    {"wide",
     "%ls",
     {arg(WIDE_MIX)},
     8,
     padded(s("A\xc3\xa9\xe2\x82\xac\0", 7), 8),
     6},
    {"wide_precision3",
     "%.3ls",
     {arg(WIDE_MIX)},
     8,
     padded(s("A\xc3\xa9\0", 4), 8),
     3},
    {"wide_precision2", "%.2ls", {arg(WIDE_MIX)}, 8, padded(s("A\0", 2), 8), 1},
    {"pair", "%ls", {arg(PAIR)}, 8, padded(s("\xf0\x9f\x98\x80\0", 5), 8), 4},
    {"pair_precision3", "%.3ls", {arg(PAIR)}, 4, padded(s("\0", 1), 4), 0},
    {"lone_low",
     "%ls",
     {arg(LONE_LOW)},
     8,
     padded(s("\xef\xbf\xbd\0", 4), 8),
     3},
    {"high_then_letter",
     "%ls",
     {arg(HIGH_THEN_A)},
     8,
     padded(s("\xef\xbf\xbd\x41\0", 5), 8),
     4},
    {"wide_char", "%lc", {0x20ac}, 8, padded(s("\xe2\x82\xac\0", 4), 8), 3},
    {"wide_char_zero", "%lc", {0}, 4, padded(s("\0", 1), 4), 0},
    {"char_zero", "%c", {0}, 4, padded(s("\0\0", 2), 4), 1},
    {"wide_char_lone_surrogate",
     "%lc",
     {0xd800},
     8,
     padded(s("\xef\xbf\xbd\0", 4), 8),
     3},
    // A multibyte character is stored whole or not at all.
    {"multibyte_at_end_2", "%ls", {arg(E_ACUTE)}, 2, s("\0\0", 2), 2},
    {"multibyte_fits_3", "%ls", {arg(E_ACUTE)}, 3, s("\xc3\xa9\0", 3), 2},
    {"multibyte_after_letter", "a%ls", {arg(EURO)}, 4, s("a\0~\0", 4), 4},
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class FormatCases : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatCases, StoresAndReturns) {
  const FormatCase& c = GetParam();
  std::vector<u64> a = c.args;
  a.resize(8, 0);
  char buf[64];
  std::memset(buf, UNTOUCHED, sizeof buf);
  const int result = stub_snprintf(c.size ? buf : nullptr, c.size, c.fmt, a[0],
                                   a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(std::string(buf, c.size), c.buffer);
  for (size_t i = c.size; i < sizeof buf; ++i)
    ASSERT_EQ(buf[i], UNTOUCHED) << "byte " << i << " written past the size";
}

INSTANTIATE_TEST_SUITE_P(Part, FormatCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// vsnprintf works on its own copy of the argument list.
int format_twice(char* first, char* second, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  stub_vsnprintf(first, 32, fmt, args);
  const int n = stub_vsnprintf(second, 32, fmt, args);
  va_end(args);
  return n;
}

TEST(Format, LeavesTheCallersArgumentListAlone) {
  char first[32], second[32];
  EXPECT_EQ(format_twice(first, second, "%d-%s", 7, "x"), 3);
  EXPECT_STREQ(first, "7-x");
  EXPECT_STREQ(second, "7-x");
}

// A precision in bytes covers UTF-16 text that has no NUL after it (load
// options need not have one): the formatter reads no unit past the part the
// precision covers. The text lies in a heap block of exactly its size, so
// AddressSanitizer reports any unit read after it.
TEST(Format, PrecisionBoundsTheUnitsRead) {
  struct Case {
    std::u16string units;
    int precision;
    std::string text;
  };
  const Case cases[] = {
      {u"abc", 3, "abc"},
      {u"a\u00e9", 3, "a\xc3\xa9"},
      {u"\u20ac\U0001f600", 7, "\xe2\x82\xac\xf0\x9f\x98\x80"},
      {u"ab", 1, "a"},
  };
  for (const Case& c : cases) {
    std::vector<char16_t> block(c.units.begin(), c.units.end());
    char buf[16];
    const int n =
        stub_snprintf(buf, sizeof buf, "%.*ls", c.precision, block.data());
    EXPECT_EQ(n, static_cast<int>(c.text.size()));
    EXPECT_EQ(std::string(buf), c.text);
  }
}

}  // namespace
