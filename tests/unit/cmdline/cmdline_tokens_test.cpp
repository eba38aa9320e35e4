/*
 * Pins down how a command line is cut into arguments and how lists inside a value are read. The
 * split helper drives next_arg over a writable copy of the line until the NUL. The option tests
 * check where parsing stops as well as what it stores, since the next step of a parse resumes from
 * that position. Small and zero-length arrays separate what get_options counts from what it
 * stores.
 */
#include "cmdline_tokens.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

namespace {

// Splits a whole line with next_arg, as the option parsers do.
struct Arg {
  std::string param;
  // Empty for a bare word, so that "d" and "d=" compare as different.
  std::optional<std::string> val;
  bool operator==(const Arg&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Arg& a) {
  return os << '[' << a.param << (a.val ? "=" + *a.val : "") << ']';
}

std::vector<Arg> split(std::string text) {
  // next_arg takes a mutable string, so it works on a copy; out keeps its own strings because buf
  // is gone on return.
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  std::vector<Arg> out;
  // Leading blanks are skipped once here; later blanks, trailing ones included, are left to
  // next_arg, or the loop would produce empty arguments.
  char* p = skip_spaces(buf.data());
  while (*p) {
    char *param, *val;
    char* next = next_arg(p, &param, &val);
    EXPECT_GT(next, p);
    out.push_back(
        {param, val ? std::optional<std::string>(val) : std::nullopt});
    p = next;
  }
  return out;
}

TEST(NextArg, SplitsParamsValuesAndQuotes) {
  struct Case {
    const char* line;
    std::vector<Arg> args;
  } cases[] = {
      {"param=\"a b\" c", {{"param", "a b"}, {"c", std::nullopt}}},
      {"a b=c  d=", {{"a", std::nullopt}, {"b", "c"}, {"d", ""}}},
      {"=x y", {{"=x", std::nullopt}, {"y", std::nullopt}}},  // '=' first
      {"a==b", {{"a", "=b"}}},
      {"\"a b\" c", {{"a b", std::nullopt}, {"c", std::nullopt}}},
      {"\"p=v w\"", {{"p", "v w"}}},  // the opening quote's partner goes too
      {"x=\"y", {{"x", "y"}}},
      {"k=\"v\"w", {{"k", "v\"w"}}},  // only a closing quote at the end
      {"in\"side quote\"d z",
       {{"in\"side quote\"d", std::nullopt}, {"z", std::nullopt}}},
      {"a\xa0"
       "b\tc\nd",
       {{"a", std::nullopt},
        {"b", std::nullopt},
        {"c", std::nullopt},
        {"d", std::nullopt}}},  // 0xa0 is white space here
      {"  lead trail  ", {{"lead", std::nullopt}, {"trail", std::nullopt}}},
  };
  for (const Case& c : cases) EXPECT_EQ(split(c.line), c.args) << c.line;
}

TEST(NextArg, EmptyArgumentReturnsItsStart) {
  char empty[] = "";
  // val starts non-null so that the nullptr check proves a write.
  char *param = nullptr, *val = empty;
  EXPECT_EQ(next_arg(empty, &param, &val), empty);
  EXPECT_EQ(param, empty);
  EXPECT_EQ(val, nullptr);
}

TEST(SkipSpaces, StopsAtTheFirstNonBlankOrTheEnd) {
  const char* s = " \t\n\v\f\r\xa0x";
  EXPECT_EQ(skip_spaces(s), s + 7);
  const char* e = "  ";
  EXPECT_EQ(skip_spaces(e), e + 2);
  const char* c = "\x01y";  // a control byte is not white space
  EXPECT_EQ(skip_spaces(c), c);
}

TEST(ParseOptionStr, WholeElementsOnly) {
  struct Case {
    const char* list;
    const char* option;
    bool found;
  } cases[] = {
      {"nochunk,debug", "debug", true},
      {"nochunk,debug", "nochunk", true},
      {"debugx,nochunk", "debug", false},
      {"xdebug", "debug", false},
      {"", "debug", false},
      {"a,,debug,", "debug", true},
      {"deb", "debug", false},
      {"on,off", "off", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_option_str(c.list, c.option), c.found)
        << c.list << " / " << c.option;
}

// 0 means no number, 1 a number, 2 a number whose comma was consumed, 3 a number followed by '-',
// which is left in place: "12,5" consumes 3 characters, "7-9" only 1.
TEST(GetOption, ResultCodesAndPosition) {
  struct Case {
    const char* text;
    int result, value;
    int consumed;
  } cases[] = {
      {"12", 1, 12, 2},
      {"12,5", 2, 12, 3},
      {"7-9", 3, 7, 1},
      {"-3", 1, -3, 2},
      {"0x10,", 2, 16, 5},
      {"010", 1, 8, 3},
      {"x", 0, 0, 0},
      {"-x", 0, 0, 1},
      {"", 0, 1234, 0},
      {"4294967297", 1, 1, 10},  // low 32 bits
      {"-2147483648", 1, INT_MIN, 11},
  };
  for (const Case& c : cases) {
    std::string s = c.text;
    char* p = s.data();
    // The seed shows which failures write: "x" stores 0, while an empty string leaves 1234.
    int v = 1234;
    EXPECT_EQ(get_option(&p, &v), c.result) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
    EXPECT_EQ(p - s.data(), c.consumed) << c.text;
  }
  char* null_str = nullptr;
  EXPECT_EQ(get_option(&null_str, nullptr), 0);
}

TEST(GetOptions, ListsRangesAndCounting) {
  struct Case {
    const char* text;
    int nints;
    std::vector<int> ints;  // ints[0] is the count
    int stop;               // offset where parsing stopped
  } cases[] = {
      {"1,2,3", 8, {3, 1, 2, 3}, 5},
      {"1-4", 8, {4, 1, 2, 3, 4}, 3},
      {"1-3,7", 8, {4, 1, 2, 3, 7}, 5},
      {"5-3,9", 8, {0}, 2},  // range end below start ends the list
      {"2-2", 8, {1, 2}, 3},
      {"1,2,3,4,5", 3, {2, 1, 2}, 4},  // stops when the array is full
      {"1-10", 4, {9, 1, 2, 3}, 2},    // the count covers the whole range
      {"-1,0x10,x", 8, {2, -1, 16}, 8},
      {"", 8, {0}, 0},
  };
  for (const Case& c : cases) {
    // nints includes the count slot, so three slots take two numbers.
    std::vector<int> ints(static_cast<size_t>(c.nints), -77);
    char* stop = get_options(c.text, c.nints, ints.data());
    EXPECT_EQ(stop - c.text, c.stop) << c.text;
    ASSERT_EQ(ints[0], c.ints[0]) << c.text;
    // Bounded by the expected list and not by ints[0], which can exceed the array: "1-10" in four
    // slots reports 9 but stores 1, 2 and 3.
    for (size_t i = 1; i < c.ints.size(); ++i)
      EXPECT_EQ(ints[i], c.ints[i]) << c.text << " [" << i << "]";
  }
}

// With nints 0 the one int receives the count: 1, 2, five values from 5-9 and 11 make 8.
TEST(GetOptions, ZeroSlotsOnlyCounts) {
  int scratch = -1;
  const char* text = "1,2,5-9,11";
  char* stop = get_options(text, 0, &scratch);
  EXPECT_EQ(scratch, 8);
  EXPECT_EQ(*stop, '\0');
}

TEST(GetOptions, HugeRangeNeitherOverflowsNorWritesPastTheArray) {
  std::vector<int> ints(4, -77);
  get_options("0-2147483647,5", 4, ints.data());
  EXPECT_EQ(ints[0], INT_MAX);
  EXPECT_EQ(ints[1], 0);
  EXPECT_EQ(ints[3], 2);
  int scratch = 0;
  // This range holds 2^32 values, more than an int can count, so the result saturates at INT_MAX.
  get_options("-2147483648-2147483647", 0, &scratch);
  EXPECT_EQ(scratch, INT_MAX);
}

}  // namespace
