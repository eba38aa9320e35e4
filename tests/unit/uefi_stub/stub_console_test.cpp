// The stub's console under the fake firmware of both widths: chunks of
// OutputString, line feeds, the UTF-8 decoder, levels and truncation.
#include "stub_console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware_test.h"

namespace {

using uefi_fake::FirmwareTest;

// Saves the global stub_loglevel before each test and puts it back after, because the threshold
// test overwrites it and the value would otherwise carry over into later tests.
class ConsoleTest : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    saved_level_ = stub_loglevel;
  }
  void TearDown() override {
    stub_loglevel = saved_level_;
    FirmwareTest::TearDown();
  }
  s32 saved_level_ = 5;
};

// A chunk goes out as soon as it holds more than 125 units, so plain text leaves in pieces of 126:
// 200 letters give 126 and 74. A character that adds two units at 125 brings the chunk to 127, the
// largest possible.
TEST_P(ConsoleTest, ChunksOfAtMost127UnitsFlushedPast125) {
  struct Case {
    std::string text;
    std::vector<std::u16string> chunks;
  };
  const std::u16string x126(126, u'x'), x74(74, u'x'), x125(125, u'x');
  const std::vector<Case> cases = {
      {"abc\n", {u"abc\r\n"}},
      {std::string(200, 'x'), {x126, x74}},
      // The carriage return and its line feed stay in one chunk of 127.
      {std::string(125, 'x') + "\ny", {x125 + u"\r\n", u"y"}},
      // So does a surrogate pair.
      {std::string(125, 'x') + "\xf0\x9f\x98\x80z",
       {x125 + u"\xd83d\xde00", u"z"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    fw().clear_calls();
    // Only the calls made after this point are compared, so output left from an earlier case
    // cannot count for this one.
    const size_t before = fw().output_calls().size();
    console_write_utf8(c.text.c_str());
    const std::vector<std::u16string> got(
        fw().output_calls().begin() + static_cast<long>(before),
        fw().output_calls().end());
    EXPECT_EQ(got, c.chunks) << "text of " << c.text.size() << " bytes";
    for (const auto& chunk : got) EXPECT_LE(chunk.size(), 127u);
  }
}

TEST_P(ConsoleTest, Utf8ValidAndRejectedBytes) {
  struct Case {
    const char* bytes;
    std::u16string units;
  };
  // A byte that starts no valid sequence comes out as the unit of the same value, and decoding
  // goes on with the very next byte. So C0 AF gives U+00C0 and U+00AF, and E2 before a parenthesis
  // does not swallow the parenthesis.
  const Case cases[] = {
      {"\xc3\xa9", u"\u00e9"},
      {"\xe2\x82\xac", u"\u20ac"},
      {"\xf0\x9f\x98\x80", u"\xd83d\xde00"},
      {"\xf4\x8f\xbf\xbf", u"\xdbff\xdfff"},              // U+10FFFF
      {"\xc0\xaf", u"\u00c0\u00af"},                      // overlong
      {"\xe0\x9f\xbf", u"\u00e0\u009f\u00bf"},            // overlong 3-byte
      {"\xed\xa0\x80", u"\u00ed\u00a0\u0080"},            // encoded surrogate
      {"\xf4\x90\x80\x80", u"\u00f4\u0090\u0080\u0080"},  // above U+10FFFF
      {"\xe2", u"\u00e2"},    // lead byte, then the end
      {"\xe2(", u"\u00e2("},  // lead byte, no continuation
      {"\x80z", u"\u0080z"},  // stray continuation byte
      {"\xf8\x88\x80\x80\x80", u"\u00f8\u0088\u0080\u0080\u0080"},
      {"\xff", u"\u00ff"},
  };
  for (const Case& c : cases) {
    const size_t before = fw().output_calls().size();
    console_write_utf8(c.bytes);
    // This must stop the test on failure, since back() below needs at least one call to look at.
    ASSERT_EQ(fw().output_calls().size(), before + 1) << c.bytes;
    EXPECT_EQ(fw().output_calls().back(), c.units);
  }
}

TEST_P(ConsoleTest, LevelsPrefixesAndThresholds) {
  struct Case {
    s32 threshold;
    const char* fmt;
    std::string printed;
    int result;
  };
  // An octal escape takes at most three digits, so "\0013" is the byte 1 followed by the character
  // 3. A message shows when its level is below the threshold: 4 passes at 5 but not at 4. The
  // result counts the formatted bytes without the level mark, the "EFI stub: " prefix or the added
  // carriage return, and is 0 for a hidden message.
  const Case cases[] = {
      {5, "\0013ERROR: Failed to read file\n",
       "EFI stub: ERROR: Failed to read file\r\n", 27},
      {5, "\0014WARNING: w\n", "EFI stub: WARNING: w\r\n", 11},
      {5, "\0016info\n", "", 0},
      {5, "\0017DEBUG: d\n", "", 0},
      {5, "plain\n", "plain\r\n", 6},
      {5, "\001ccontinued\n", "continued\r\n", 10},
      {5, "\0019odd\n", "\u00019odd\r\n", 6},
      {4, "\0014WARNING: w\n", "", 0},  // "quiet"
      {4, "\0013ERROR: e\n", "EFI stub: ERROR: e\r\n", 9},
      {10, "\0017DEBUG: d\n", "EFI stub: DEBUG: d\r\n", 9},  // "efi=debug"
      {10, "\0016info\n", "EFI stub: info\r\n", 5},
      {10, "plain\n", "plain\r\n", 6},
  };
  for (const Case& c : cases) {
    stub_loglevel = c.threshold;
    const std::string before = fw().console_text();
    EXPECT_EQ(stub_log(c.fmt), c.result) << c.fmt + 1;
    EXPECT_EQ(fw().console_text().substr(before.size()), c.printed)
        << c.fmt + 1;
  }
}

TEST_P(ConsoleTest, FormatsWithArguments) {
  // The result counts 28 bytes of text, 6 for the converted UTF-16 name and 1 for the line feed,
  // which makes 35.
  EXPECT_EQ(stub_log("\0013ERROR: Failed to open file: %ls\n", u"boot\\x"), 35);
  EXPECT_EQ(fw().console_text(),
            "EFI stub: ERROR: Failed to open file: boot\\x\r\n");
}

TEST_P(ConsoleTest, MessagesPast255BytesAreCut) {
  const std::string exact(255, 'a');
  EXPECT_EQ(stub_log("%s", exact.c_str()), 255);
  EXPECT_EQ(fw().console_text(), exact);

  const std::string before = fw().console_text();
  const std::string longer = std::string(255, 'b') + "c";
  // With 256 bytes the text no longer fits: the first 255 are still printed, followed by the
  // marker, and the result is -1 instead of a length.
  EXPECT_EQ(stub_log("\0013%s", longer.c_str()), -1);
  EXPECT_EQ(fw().console_text().substr(before.size()),
            "EFI stub: " + std::string(255, 'b') + "[Message truncated]\r\n");
}

TEST_P(ConsoleTest, MissingConsoleIsSkipped) {
  fw().remove_con_out();
  // The result is still the formatted length, so a caller cannot tell from it that nothing was
  // shown.
  EXPECT_EQ(stub_log("\0013ERROR: e\n"), 9);
  EXPECT_EQ(console_write_utf16(u"x"), EFI_UNSUPPORTED);
  EXPECT_TRUE(fw().output_calls().empty());
  EXPECT_TRUE(fw().calls().empty());
}

TEST_P(ConsoleTest, FailingConsoleIsIgnored) {
  int attempts = 0;
  fw().services.OutputString = [&](void*, const efi_char16_t*) {
    ++attempts;
    return EFI_DEVICE_ERROR;
  };
  const std::string text(300, 'z');
  console_write_utf8(text.c_str());
  EXPECT_EQ(attempts, 3);  // 126 + 126 + 48 units, each still tried
  // "after" and its line ending fit in one chunk, hence a single further attempt, and the device
  // error does not change the result.
  EXPECT_EQ(stub_log("%s\n", "after"), 6);
  EXPECT_EQ(attempts, 4);
}

UEFI_FAKE_BOTH_WIDTHS(ConsoleTest);

}  // namespace
