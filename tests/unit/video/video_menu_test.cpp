// The mode menu: waiting for a key, the list, reading the entry, "scan".
#include "video_fixture.h"

namespace video_test {
namespace {

constexpr char kPrompt[] =
    "Enter a video mode or \"scan\" to scan for additional modes: ";
constexpr char kWelcome[] =
    "Press <ENTER> to see video modes available, <SPACE> to continue, or "
    "wait 30 sec\r\n";
constexpr char kVgaList[] =
    "Mode: Resolution:  Type: \r\n"
    "0 F00   80x25      VGA   \r\n"
    "1 F01   80x50      VGA   \r\n"
    "2 F02   80x43      VGA   \r\n"
    "3 F03   80x28      VGA   \r\n"
    "4 F05   80x30      VGA   \r\n"
    "5 F06   80x34      VGA   \r\n"
    "6 F07   80x60      VGA   \r\n";

using VideoMenu = VideoTest;

TEST_F(VideoMenu, EntriesChooseAMode) {
  struct Case {
    const char* keys;
    u16 vid_mode;  // hdr.vid_mode afterwards
    u8 lines;
    const char* echo;  // what follows the prompt
  } cases[] = {
      {"\r1\r", 0x0001, 50, "1\r\n"},
      {"\rf01\r", 0x0f01, 50, "f01\r\n"},
      {"\rF02\r", 0x0f02, 43, "F02\r\n"},
      {"\r0f03\r", 0x0f03, 28, "0f03\r\n"},
      {"\r0f021\r", 0x0f02, 43, "0f02\r\n"},          // fifth key ignored
      {"\r0f02\b1\r", 0x0f01, 50, "0f02\b \b1\r\n"},  // backspace
      {"\r\b\b5\r", 0x0005, 34, "5\r\n"},             // nothing to erase
      {"\r-.1\r", 0x0001, 50, "1\r\n"},               // not letters or digits
      {"\r\r", 0x0f04, 25, "\r\n"},                   // empty: current mode
      {" ", 0x0f04, 25, nullptr},                     // space: current mode
  };
  for (const Case& c : cases) {
    SetUp();
    type(c.keys);
    run(0xfffd);
    SCOPED_TRACE(c.keys);
    EXPECT_EQ(hdr().vid_mode, c.vid_mode);
    EXPECT_EQ(si().orig_video_lines, c.lines);
    const std::string out = output();
    EXPECT_EQ(out.rfind(kWelcome, 0), 0u) << out;
    if (c.echo) {
      EXPECT_EQ(out, std::string(kWelcome) + kVgaList + kPrompt + c.echo);
    } else {
      EXPECT_EQ(out, kWelcome);
    }
    if (c.vid_mode == 0x0f04) {
      EXPECT_TRUE(display->mode_sets().empty());
    }
  }
}

TEST_F(VideoMenu, OtherKeysBeepUntilEnterOrSpace) {
  type("xq\r\r");
  run(0xfffd);
  EXPECT_EQ(output().substr(0, sizeof kWelcome + 1),
            std::string(kWelcome) + "\a\a");
  EXPECT_NE(output().find(kPrompt), std::string::npos);
}

TEST_F(VideoMenu, NoKeyFor30SecondsKeepsTheCurrentMode) {
  display->keys.clear();
  run(0xfffd);
  EXPECT_EQ(hdr().vid_mode, 0x0f04);
  EXPECT_EQ(output(), kWelcome);
  // Thirty changes of the clock's seconds: 30 x 3 reads, give or take one
  // second's worth.
  EXPECT_GE(display->rtc_reads, 30 * display->reads_per_second);
  EXPECT_LE(display->rtc_reads, 31 * display->reads_per_second + 1);
  EXPECT_TRUE(display->mode_sets().empty());
}

TEST_F(VideoMenu, PendingKeysAreDrainedBeforeTheWait) {
  // A key typed before the menu is not taken as the answer: the buffered
  // Enter is drained, and the wait then times out.
  display->typed_ahead = {'\r', 'x'};
  run(0xfffd);
  EXPECT_EQ(output(), kWelcome);
  EXPECT_TRUE(display->typed_ahead.empty());
  EXPECT_EQ(hdr().vid_mode, 0x0f04);
}

TEST_F(VideoMenu, ScanAddsTextModesTheBiosAccepts) {
  display->extra_text_modes[0x14] = {132, 25};
  display->extra_text_modes[0x54] = {132, 43};
  display->graphics_modes = {0x13, 0x6a};
  display->extra_text_modes[0x60] = {100, 37};
  display->vga.crt[0x0f] = 0;
  type("\rscan\r8\r");
  run(0xfffd);
  const std::string out = output();
  // The list, then after "scan" the list again with the BIOS modes.
  const size_t second = out.find(std::string(kPrompt) + "scan\r\n");
  ASSERT_NE(second, std::string::npos) << out;
  const std::string after = out.substr(second);
  EXPECT_NE(after.find("6 F07   80x60      VGA   \r\n"
                       "7 114  132x25      BIOS  \r\n"
                       "8 154  132x43      BIOS  \r\n"
                       "9 160  100x37      BIOS  \r\n"),
            std::string::npos)
      << after;
  EXPECT_EQ(setup16::video_bios.mode_count, 3);
  // Every BIOS mode from 0x14 to 0x7f was tried in order, mode 3 (the one
  // found) set again after a failed try left the display elsewhere and
  // after the scan; then the choice: position 8, BIOS mode 0x54.
  std::vector<u8> want;
  for (int m = 0x14; m <= 0x7f; ++m) want.push_back(static_cast<u8>(m));
  want.push_back(0x54);
  const std::vector<u8> sets = display->mode_sets();
  std::vector<u8> tries, restores_after;
  for (size_t i = 0; i < sets.size(); ++i) {
    if (sets[i] != 3)
      tries.push_back(sets[i]);
    else if (i > 0)
      restores_after.push_back(sets[i - 1]);
  }
  EXPECT_EQ(tries, want);
  // 0x15 after 0x14, 0x55 after 0x54, 0x61 after 0x60, 0x6b after the
  // graphics mode 0x6a, and the end of the scan.
  EXPECT_EQ(restores_after, (std::vector<u8>{0x15, 0x55, 0x61, 0x6b, 0x7f}));
  EXPECT_EQ(sets[sets.size() - 2], 3);
  EXPECT_EQ(hdr().vid_mode, 0x0008);
  EXPECT_EQ(si().orig_video_cols, 132);
  EXPECT_EQ(si().orig_video_lines, 43);
}

TEST_F(VideoMenu, ScanFindsNothingOnCga) {
  SetUpWith(Adapter::kCga);
  display->extra_text_modes[0x14] = {132, 25};
  type("\rscan\r\r");
  run(0xfffd);
  EXPECT_EQ(setup16::video_bios.mode_count, 0);
  EXPECT_TRUE(display->mode_sets().empty());
  EXPECT_NE(output().find("0 F00   80x25      CGA/MDA/HGC\r\n"),
            std::string::npos)
      << output();
}

TEST_F(VideoMenu, ManyModesRunInThreeColumnsAndRunOutOfLetters) {
  FakeDisplay& d = *display;
  d.vbe_version = 0x0200;
  for (u16 i = 0; i < 40; ++i) {
    d.vbe_list.push_back(static_cast<u16>(0x100 + i));
    d.vbe_modes[static_cast<u16>(0x100 + i)] = {kVbeText,
                                                static_cast<u16>(80 + i), 25};
  }
  d.vbe_list.push_back(0xffff);
  type("\r\r");
  run(0xfffd);
  const std::string out = output();
  EXPECT_NE(out.find("Mode: Resolution:  Type: Mode: Resolution:  Type: "
                     "Mode: Resolution:  Type: \r\n"
                     "0 F00   80x25      VGA   1 F01   80x50      VGA   "
                     "2 F02   80x43      VGA   \r\n"),
            std::string::npos)
      << out;
  // Menu characters 0-9, a-z, then blanks: the 36th mode is 'z' (VESA
  // 0x11c), the 37th and later ' '; 47 modes end on a short line.
  EXPECT_NE(out.find("z 31C  108x25      VESA  "), std::string::npos) << out;
  EXPECT_NE(out.find("  31D  109x25      VESA  "), std::string::npos) << out;
  EXPECT_NE(out.find("  327  119x25      VESA  \r\n" + std::string(kPrompt)),
            std::string::npos)
      << out;
}

TEST_F(VideoMenu, EntryAboveSixteenBitsIsUndefined) {
  // "gf01" reads as 0x10f01: not a mode, even though its low 16 bits are.
  type("\rgf01\r\r\r");
  run(0xfffd);
  EXPECT_NE(output().find("Undefined video mode number: 10f01\r\n"),
            std::string::npos)
      << output();
  EXPECT_EQ(hdr().vid_mode, 0x0f04);
  EXPECT_TRUE(display->mode_sets().empty());
}

}  // namespace
}  // namespace video_test
