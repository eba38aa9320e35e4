/*
 * Compares the character class table, byte by byte, with the C library below 0x80 and with
 * hand-written Latin-1 ranges above, then checks char_is_space over all 256 bytes.
 */
#include "char_class.h"

#include <gtest/gtest.h>

#include <cctype>

namespace {

// ASCII: the C library's classification in the "C" locale is the oracle.
TEST(CharClassTable, AsciiMatchesTheCLocale) {
  for (int c = 0; c < 0x80; ++c) {
    const u8 k = char_class_table[c];
    EXPECT_EQ((k & CHAR_UPPER) != 0, std::isupper(c) != 0) << c;
    EXPECT_EQ((k & CHAR_LOWER) != 0, std::islower(c) != 0) << c;
    EXPECT_EQ((k & CHAR_DIGIT) != 0, std::isdigit(c) != 0) << c;
    EXPECT_EQ((k & CHAR_CONTROL) != 0, std::iscntrl(c) != 0) << c;
    EXPECT_EQ((k & CHAR_PUNCT) != 0, std::ispunct(c) != 0) << c;
    EXPECT_EQ((k & CHAR_SPACE) != 0, std::isspace(c) != 0) << c;
    // Hexadecimal letters carry CHAR_HEX but decimal digits do not: 'a' has the bit, '7' has
    // CHAR_DIGIT instead.
    EXPECT_EQ((k & CHAR_HEX) != 0, std::isxdigit(c) && !std::isdigit(c)) << c;
    EXPECT_EQ((k & CHAR_HARD_SPACE) != 0, c == ' ') << c;
  }
}

TEST(CharClassTable, UpperHalfIsLatin1) {
  struct Range {
    int lo, hi;
    u8 cls;
  } ranges[] = {
      {0x80, 0x9f, 0},          {0xa0, 0xa0, CHAR_SPACE | CHAR_HARD_SPACE},
      {0xa1, 0xbf, CHAR_PUNCT}, {0xc0, 0xd6, CHAR_UPPER},
      {0xd7, 0xd7, CHAR_PUNCT}, {0xd8, 0xde, CHAR_UPPER},
      {0xdf, 0xf6, CHAR_LOWER}, {0xf7, 0xf7, CHAR_PUNCT},
      {0xf8, 0xff, CHAR_LOWER},
  };
  // The ranges adjoin and reach 0xff, and whole bytes are compared, so a stray extra bit fails
  // too.
  for (const Range& r : ranges)
    for (int c = r.lo; c <= r.hi; ++c)
      EXPECT_EQ(char_class_table[c], r.cls) << std::hex << c;
}

TEST(CharClassTable, WhiteSpaceTest) {
  for (int c = 0; c < 256; ++c) {
    const bool want = (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0;
    // Where char is signed, the cast turns 0xa0 into -96, so negative arguments are covered as
    // well.
    EXPECT_EQ(char_is_space(static_cast<char>(c)), want) << c;
  }
}

}  // namespace
