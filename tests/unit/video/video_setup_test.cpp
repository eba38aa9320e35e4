// Mode selection: which mode a vid_mode value sets, the register writes of
// the VGA modes and of the vertical-end recalculation, the adapter probe,
// and what screen_info records.
#include <vector>

#include "video_fixture.h"

namespace video_test {
namespace {

namespace sim = setup16::sim;

TEST_F(VideoTest, ModeNumbersSelectByPositionNumberOrResolution) {
  struct Case {
    u16 vid_mode;
    std::vector<u8> bios_sets;  // INT 10h AH = 0, in order
    std::vector<u16> vbe_sets;
    u8 cols, lines;
  } cases[] = {
      {0xffff, {3}, {}, 80, 25},       // normal
      {0xfffe, {3}, {}, 80, 50},       // extended: 8-point font
      {0x0f00, {3}, {}, 80, 25},       //
      {0x0f01, {3}, {}, 80, 50},       //
      {0x0001, {3}, {}, 80, 50},       // menu position 1
      {0x3250, {3}, {}, 80, 50},       // (50 << 8) + 80
      {0x0f02, {3, 3}, {}, 80, 43},    // 350 lines, mode 3 again
      {0x0f03, {3}, {}, 80, 28},       // 14-point font
      {0x0f04, {}, {}, 80, 25},        // current: nothing set
      {0x0008, {}, {0x108}, 80, 60},   // position 8: second VESA
      {0x0308, {}, {0x108}, 80, 60},   // listed VESA number
      {0x3c50, {3}, {}, 80, 60},       // 80x60: VGA's comes first
      {0x030c, {}, {0x10c}, 132, 60},  // VESA extra range, unlisted
      {0x0301, {}, {0x4101}, 80, 25},  // graphics: linear framebuffer
      {0x0114, {0x14}, {}, 132, 25},   // BIOS extra range
  };
  for (const Case& c : cases) {
    SetUp();
    add_vbe();
    display->extra_text_modes[0x14] = {132, 25};
    run(c.vid_mode);
    SCOPED_TRACE(testing::Message() << std::hex << c.vid_mode);
    EXPECT_EQ(display->mode_sets(), c.bios_sets);
    EXPECT_EQ(display->vbe_mode_sets(), c.vbe_sets);
    EXPECT_EQ(si().orig_video_cols, c.cols);
    EXPECT_EQ(si().orig_video_lines, c.lines);
    EXPECT_EQ(hdr().vid_mode, c.vid_mode);  // as requested, not canonical
    EXPECT_EQ(output(), "");
  }
}

TEST_F(VideoTest, UndefinedModeLeadsToTheMenu) {
  run(0x0500);  // no card lists or accepts it; no key: the menu times out
  EXPECT_EQ(output().rfind("Undefined video mode number: 500\r\n", 0), 0u)
      << output();
  EXPECT_NE(output().find("Press <ENTER> to see video modes available"),
            std::string::npos);
  EXPECT_EQ(hdr().vid_mode, 0x0f04);
  EXPECT_TRUE(display->mode_sets().empty());
}

TEST_F(VideoTest, VgaModesProgramFontsAndScanLines) {
  using Writes = std::vector<std::pair<u8, u8>>;
  const Writes k480 = {{0x11, 0x0c}, {0x06, 0x0b}, {0x07, 0x3e}, {0x10, 0xea},
                       {0x12, 0xdf}, {0x15, 0xe7}, {0x16, 0x04}};
  auto with_end = [&](u8 end) {
    Writes w = k480;
    w.push_back({0x07, 0x3e});
    w.push_back({0x12, end});
    return w;
  };
  struct Case {
    u16 mode;
    Writes crt;
    std::vector<u16> font_calls;  // INT 10h AX = 0x11xx
    u8 lines;
  } cases[] = {
      {0x0f00, {}, {}, 25},
      {0x0f01, {}, {0x1112}, 50},
      {0x0f03, {}, {0x1111}, 28},
      {0x0f05, with_end(0xdf), {}, 30},        // 480 lines, end 480
      {0x0f06, with_end(0xdb), {0x1111}, 34},  // 14-point font, end 476
      {0x0f07, with_end(0xdf), {0x1112}, 60},  // 8-point font, end 480
  };
  for (const Case& c : cases) {
    SetUp();
    run(c.mode);
    SCOPED_TRACE(testing::Message() << std::hex << c.mode);
    EXPECT_EQ(display->vga.crt_writes(0x3d4), c.crt);
    std::vector<u16> fonts;
    for (const auto& call : sim::calls_to(0x10, 0x11))
      fonts.push_back(call.in.ax);
    EXPECT_EQ(fonts, c.font_calls);
    EXPECT_EQ(si().orig_video_lines, c.lines);
    EXPECT_EQ(si().orig_video_cols, 80);
    if (!c.crt.empty()) {
      // Miscellaneous output: (0x67 & 0x0d) | 0xe2.
      EXPECT_EQ(display->vga.misc, 0xe7);
    }
  }
}

TEST_F(VideoTest, Bit15RecomputesTheVerticalDisplayEnd) {
  struct Case {
    u16 mode;
    bool mono;
    u8 end_low;   // CR12
    u8 overflow;  // CR07 from 0x40: bit 1 = end bit 8, bit 6 = end bit 9
  } cases[] = {
      {0x8f01, false, 0x8f, 0x02},  // 8 x 50 - 1 = 0x18f
      {0x8308, false, 0xbf, 0x42},  // VESA text: 16 x 60 - 1 = 0x3bf
      {0x8f00, true, 0x5d, 0x02},   // mode 7: 14 x 25 - 1 = 0x15d, at 0x3b4
  };
  for (const Case& c : cases) {
    SetUp();
    add_vbe();
    if (c.mono) {
      display->mode = 7;
      display->vga.misc &= ~1;
    }
    display->vga.crt[0x11] = 0x8e;  // CR0-7 locked
    display->vga.crt[0x07] = 0x40;
    run(c.mode);
    SCOPED_TRACE(testing::Message() << std::hex << c.mode);
    EXPECT_EQ(display->vga.crt[0x11], 0x0e);
    EXPECT_EQ(display->vga.crt[0x12], c.end_low);
    EXPECT_EQ(display->vga.crt[0x07], c.overflow);
    EXPECT_EQ(display->vga.crt_writes(c.mono ? 0x3d4 : 0x3b4).size(), 0u);
    EXPECT_EQ(hdr().vid_mode, c.mode);
  }

  // Without bit 15 the vertical end is left alone, and so it is when the
  // BIOS reports no font height.
  SetUp();
  run(0x0f01);
  EXPECT_TRUE(display->vga.crt_writes(0x3d4).empty());
  SetUp();
  display->extra_text_modes[0x14] = {80, 30};
  display->extra_font = 0;
  run(0x8114);
  EXPECT_EQ(display->mode_sets(), std::vector<u8>{0x14});
  EXPECT_TRUE(display->vga.crt_writes(0x3d4).empty());
}

TEST_F(VideoTest, AdapterProbeNamesTheCardAndItsModes) {
  struct Case {
    Adapter adapter;
    const char* name;
    int modes;
    u8 is_vga;
    u16 ega_bx;
  } cases[] = {
      {Adapter::kCga, "CGA/MDA/HGC", 1, 0, 0x0010},
      {Adapter::kEga, "EGA", 2, 0, 0x0003},
      {Adapter::kVga, "VGA", 7, 1, 0x0003},
  };
  for (const Case& c : cases) {
    SetUpWith(c.adapter);
    run(0x0f04);
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(setup16::video_vga.label, c.name);
    EXPECT_EQ(setup16::video_vga.mode_count, c.modes);
    EXPECT_EQ(si().orig_video_isVGA, c.is_vga);
    EXPECT_EQ(si().orig_video_ega_bx, c.ega_bx);
  }
  // 80x43 is EGA's second mode; on CGA it is not listed and fails.
  SetUpWith(Adapter::kEga);
  run(0x0001);
  EXPECT_EQ(si().orig_video_lines, 43);
  SetUpWith(Adapter::kCga);
  display->set_geometry(80, 30, 8);  // rows are 25 on CGA, whatever the BDA
  run(0x0f04);
  EXPECT_EQ(si().orig_video_lines, 25);
}

TEST_F(VideoTest, TextModeScreenInfo) {
  display->mode = 3;
  display->cursor_x = 12;
  display->cursor_y = 7;
  run(0x0f04);
  EXPECT_EQ(si().orig_x, 12);
  EXPECT_EQ(si().orig_y, 7);
  EXPECT_EQ(si().orig_video_mode, 3);
  EXPECT_EQ(si().orig_video_page, 0);
  EXPECT_EQ(si().orig_video_points, 16);
  EXPECT_EQ(si().flags & 1, 0);

  // The cursor counts as off when its start line has bit 5 set or its
  // start lies below its end.
  struct Shape {
    u8 start, end;
    bool off;
  } shapes[] = {{0x0d, 0x0e, false},
                {0x2d, 0x0e, true},
                {0x0e, 0x0d, true},
                {0x0e, 0x0e, false}};
  for (const Shape& s : shapes) {
    SetUp();
    display->cursor_start = s.start;
    display->cursor_end = s.end;
    run(0x0f04);
    EXPECT_EQ(si().flags & 1, s.off ? 1 : 0) << int(s.start);
  }
  // Mode 7 keeps its text in segment 0xb000.
  SetUp();
  display->mode = 7;
  display->vga.misc &= ~1;
  run(0x0f00);
  EXPECT_EQ(display->mode_sets(), std::vector<u8>{7});
  EXPECT_EQ(si().orig_video_mode, 7);
}

}  // namespace
}  // namespace video_test
