// The setup's formatter against the C library's, and setup_printf's bound.
#include <climits>
#include <cstdio>

#include "setup_fixture.h"

namespace {

// Formats the same arguments with both formatters and requires equal text and equal return values.
// setup16::sprintf gets no size, so a case must fit in 256 bytes.
template <typename... A>
void same_as_libc(const char* fmt, A... args) {
  char ours[256], theirs[256];
  // With no zero byte left in the buffer, a missing terminator shows up as a text mismatch.
  std::memset(ours, 0x55, sizeof ours);
  const int n = setup16::sprintf(ours, fmt, args...);
  const int m = std::snprintf(theirs, sizeof theirs, fmt, args...);
  EXPECT_STREQ(ours, theirs) << "format " << fmt;
  EXPECT_EQ(n, m) << "format " << fmt;
}

TEST(SetupFormat, IntegersMatchTheCLibrary) {
  // Zero is the edge case for a precision of 0: "%.0d" prints no digits, while "%#.0o" still
  // prints one 0.
  const char* int_formats[] = {
      "%d",     "%i",    "%5d|",    "%-5d|",  "%05d",  "%+d",   "% d",
      "%.3d",   "%8.3d", "%-8.3d|", "%u",     "%x",    "%X",    "%#x",
      "%#X",    "%o",    "%#o",     "%03X",   "%4d",   "%+05d", "%.0d|",
      "%#.0o|", "%#8x|", "%-#8o|",  "%-05d|", "%0-8x|"};
  const int values[] = {0, 1, -1, 7, -42, 0x3c00, 0xbeef, INT_MAX, INT_MIN};
  for (const char* f : int_formats)
    for (int v : values) same_as_libc(f, v);
}

TEST(SetupFormat, SizeLettersStarsStringsAndCharacters) {
  same_as_libc("%ld %lx %lu", LONG_MIN, 0xfedcba98ul, ULONG_MAX);
  // The h size keeps the low 16 bits: 70000 - 65536 prints as 4464, and -1 as ffff.
  same_as_libc("%hd %hu %hx", 70000, 70000, -1);
  same_as_libc("%*d|%-*d|", 6, 42, 6, 42);
  // A negative star width means left-justify, so this gives 42 and four spaces before the bar.
  same_as_libc("%*d|", -6, 42);
  same_as_libc("%.*s|%.*d", 2, "abcdef", 4, 7);
  same_as_libc("%s|%.2s|%-6s|%6s|", "edd", "skipmbr", "VESA", "VGA");
  same_as_libc("%c|%5c|%-3c|", 'a', 'b', 'c');
  same_as_libc("%c %03X %4dx%-7s %-6s", '0', 0x0f00, 80, "25", "VGA");
  same_as_libc("100%% %d%%", 5);
  same_as_libc("Undefined video mode number: %x\n", 0x1234);
}

TEST(SetupFormat, PercentNStoresTheCount) {
  char buf[32];
  int n = -1;
  setup16::sprintf(buf, "ab%dc%n!", 12, &n);
  EXPECT_STREQ(buf, "ab12c!");
  // Only the characters before %n count: "ab12c" is 5, without the "!".
  EXPECT_EQ(n, 5);
}

TEST(SetupFormat, BoundedOutputIsCutAndTerminated) {
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  va_list none;
  auto call = [&](const char* fmt, ...) {
    va_start(none, fmt);
    const int n = setup16::vsnprintf(buf, sizeof buf, fmt, none);
    va_end(none);
    return n;
  };
  // The result is the uncut length, 6 + 1 + 4 = 11, though only 7 characters and the terminator
  // fit.
  EXPECT_EQ(call("%s-%d", "abcdef", 1234), 11);
  EXPECT_STREQ(buf, "abcdef-");
}

class SetupPrintf : public SetupTest {};

TEST_F(SetupPrintf, LongOutputIsCutToTheBuffer) {
  const std::string word(300, 'w');
  const int n = setup16::setup_printf("%s!", word.c_str());
  // 300 letters plus the "!", counted although the "!" is cut off.
  EXPECT_EQ(n, 301);
  EXPECT_EQ(setup16::sim::teletype(),
            std::string(setup16::SETUP_PRINTF_BUFFER - 1, 'w'));
}

}  // namespace
