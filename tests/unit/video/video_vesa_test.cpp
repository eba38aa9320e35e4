// The VESA card: the controller probe and its mode list, the framebuffer
// description of a graphics mode, and the EDID block.
#include <cstring>

#include "video_fixture.h"

namespace video_test {
namespace {

using VideoVesa = VideoTest;

TEST_F(VideoVesa, GraphicsModeDescribesTheFramebuffer) {
  struct Case {
    u16 vid_mode;
    u32 capabilities;
    bool pm;
    u16 vbe_set;
    u16 width, height, depth, linelength;
    u8 colours[8];  // sizes and positions: red, green, blue, reserved
  } cases[] = {
      // 8 bits per pixel: the DAC's width, 8 when it switches.
      {0x0301, 1, true, 0x4101, 640, 480, 8, 640, {8, 0, 8, 0, 8, 0, 8, 0}},
      {0x0301, 0, false, 0x4101, 640, 480, 8, 640, {6, 0, 6, 0, 6, 0, 6, 0}},
      // Direct colour, unlisted (extra range): the mode's own fields.
      {0x0318,
       1,
       true,
       0x4118,
       1024,
       768,
       32,
       4096,
       {8, 16, 8, 8, 8, 0, 8, 24}},
  };
  for (const Case& c : cases) {
    SetUp();
    add_vbe();
    display->vbe_capabilities = c.capabilities;
    display->vbe_pm_interface = c.pm;
    run(c.vid_mode);
    SCOPED_TRACE(testing::Message()
                 << std::hex << c.vid_mode << " caps " << c.capabilities);
    EXPECT_EQ(display->vbe_mode_sets(), std::vector<u16>{c.vbe_set});
    EXPECT_EQ(si().orig_video_isVGA, VIDEO_TYPE_VLFB);
    EXPECT_EQ(si().lfb_width, c.width);
    EXPECT_EQ(si().lfb_height, c.height);
    EXPECT_EQ(si().lfb_depth, c.depth);
    EXPECT_EQ(si().lfb_linelength, c.linelength);
    EXPECT_EQ(si().lfb_base, kFramebuffer);
    EXPECT_EQ(si().lfb_size, 256u);  // the controller's memory, 64 KiB units
    EXPECT_EQ(si().vesa_attributes, kVbeGraphics);
    const u8 got[8] = {si().red_size,  si().red_pos,   si().green_size,
                       si().green_pos, si().blue_size, si().blue_pos,
                       si().rsvd_size, si().rsvd_pos};
    EXPECT_EQ(std::memcmp(got, c.colours, 8), 0);
    EXPECT_EQ(si().vesapm_seg, c.pm ? 0xc000 : 0);
    EXPECT_EQ(si().vesapm_off, c.pm ? 0x1234 : 0);
    EXPECT_EQ(hdr().vid_mode, c.vid_mode);
  }
  // The 8-bit mode's pages come from the mode record.
  SetUp();
  add_vbe();
  run(0x0301);
  EXPECT_EQ(si().pages, 3);
}

TEST_F(VideoVesa, ProbeListsTextAndUsableGraphicsModes) {
  FakeDisplay& d = *display;
  add_vbe();
  d.vbe_list = {0x4101, 0x101, 0x108, 0x110, 0x111, 0x112, 0x113, 0xffff};
  d.vbe_modes[0x110] = {kVbeNoLinear, 640, 480, 16, 6, 1};  // no framebuffer
  d.vbe_modes[0x111] = {kVbeGraphics, 640, 480, 4, 3, 4};   // planar
  d.vbe_modes[0x112] = {kVbeGraphics, 800, 600, 24, 6, 1};
  d.vbe_modes[0x113] = {kVbeGraphics, 800, 600, 24, 6, 2};  // two planes
  run(0x0f04);
  const card_view vesa = view(setup16::video_vesa);
  EXPECT_EQ(vesa, (card_view{{0x301, 640, 480, 8},
                             {0x308, 80, 60, 0},
                             {0x312, 800, 600, 24}}));
  // 0x4101 (above 0x1ff) is skipped without a question.
  EXPECT_EQ(d.vbe_mode_queries(), 6);
}

TEST_F(VideoVesa, ProbeNeedsAVesaController) {
  struct Case {
    u16 version;
    bool signature;
  } cases[] = {{0x0101, true}, {0x0200, false}, {0, true}};
  for (const Case& c : cases) {
    SetUp();
    add_vbe();
    display->vbe_version = c.version;
    if (!c.signature) {
      // A BIOS that answers 0x004f but writes no signature.
      setup16::sim::set_bios(0x10, [](setup16::bios_regs& r) {
        if (r.ax == 0x4f00) r.ax = 0x004f;
      });
    }
    run(0x0f04);
    SCOPED_TRACE(c.version);
    EXPECT_EQ(setup16::video_vesa.mode_count, 0);
    EXPECT_EQ(display->vbe_mode_queries(), 0);
  }
}

TEST_F(VideoVesa, ModeListWalkIsBounded) {
  struct Case {
    const char* what;
    u16 list_seg;    // 0: in the controller buffer
    size_t entries;  // of mode 0x150, which the controller does not know
    int want_queries;
  } cases[] = {
      // Unterminated in the buffer: up to the buffer's end, 512 bytes.
      {"in the buffer", 0, 300, (512 - 0x22) / 2},
      // Unterminated elsewhere: at most 512 entries.
      {"far", 0x3000, 0x1000, 512},
  };
  for (const Case& c : cases) {
    SetUp();
    add_vbe();
    display->vbe_list.assign(c.entries, 0x150);
    display->vbe_list_seg = c.list_seg;
    run(0x0f04);
    SCOPED_TRACE(c.what);
    EXPECT_EQ(display->vbe_mode_queries(), c.want_queries);
  }

  // Unterminated up to the end of its segment: not read past it.
  SetUp();
  int far_queries = 0;
  setup16::sim::set_bios(0x10, [&far_queries](setup16::bios_regs& r) {
    if (r.ax == 0x4f00) {
      u8* b = setup16::sim::resolve(r.es, r.di);
      std::memcpy(b, "VESA", 4);
      const u16 version = 0x0200, off = 0xfff0, seg = 0x3000;
      std::memcpy(b + 4, &version, 2);
      std::memcpy(b + 0x0e, &off, 2);
      std::memcpy(b + 0x10, &seg, 2);
      for (int i = 0; i < 0x100; ++i) {
        const u16 mode = 0x150;
        std::memcpy(setup16::sim::memory() + 0x3fff0 + 2 * i, &mode, 2);
      }
      r.ax = 0x004f;
    } else if (r.ax == 0x4f01) {
      ++far_queries;
      r.ax = 0x014f;
    }
  });
  run(0x0f04);
  EXPECT_EQ(far_queries, 8);
}

TEST_F(VideoVesa, ModeRecordsStopWhenTheHeapIsFull) {
  add_vbe();
  FakeDisplay& d = *display;
  d.vbe_list = {0x108, 0x10c, 0x101, 0x118, 0xffff};
  // Room for the saved 80x25 screen (4000 bytes, with 512 to spare), the
  // controller buffer (512) and two mode records.
  setup16::heap_end = setup16::SETUP_END + 4000 + 512 + 2 * 8;
  run(0x0f04);
  EXPECT_EQ(setup16::video_vesa.mode_count, 2);
  EXPECT_EQ(d.vbe_mode_queries(), 2);
  // Without room for the controller buffer there is no VESA card.
  SetUp();
  add_vbe();
  setup16::heap_end = setup16::SETUP_END + 100;
  run(0x0f04);
  EXPECT_EQ(setup16::video_vesa.mode_count, 0);
}

TEST_F(VideoVesa, EdidIsReadFromVbe2Controllers) {
  struct Case {
    u16 version;
    bool ddc;
    bool read;
  } cases[] = {
      {0x0200, true, true},   {0x0300, true, true},
      {0x0102, true, false},   // too old to ask
      {0x0200, false, false},  // no display data channel
      {0, false, false},       // no controller
  };
  for (const Case& c : cases) {
    SetUp();
    add_vbe();
    display->vbe_version = c.version;
    display->vbe_ddc = c.ddc;
    for (int i = 0; i < 128; ++i) display->edid[i] = static_cast<u8>(i * 3);
    run(0x0f04);
    SCOPED_TRACE(testing::Message() << std::hex << c.version);
    u8 want[128];
    if (c.read)
      std::memcpy(want, display->edid, 128);
    else
      std::memset(want, 0x13, 128);
    EXPECT_EQ(std::memcmp(&bp().edid_info, want, 128), 0);
  }
  // The capability question goes with ES:DI = 0:0.
  SetUp();
  add_vbe();
  display->vbe_ddc = true;
  run(0x0f04);
  bool asked = false;
  for (const auto& call : setup16::sim::calls_to(0x10, 0x4f)) {
    if (call.in.al != 0x15 || call.in.bl != 0) continue;
    asked = true;
    EXPECT_EQ(call.in.es, 0);
    EXPECT_EQ(call.in.di, 0);
  }
  EXPECT_TRUE(asked);
}

TEST_F(VideoVesa, TextModeKeepsTheScreen) {
  add_vbe();
  display->cursor_x = 70;
  display->cursor_y = 20;
  run(0x0308);
  EXPECT_EQ(display->vbe_mode_sets(), std::vector<u16>{0x108});
  EXPECT_EQ(si().orig_video_cols, 80);
  EXPECT_EQ(si().orig_video_lines, 60);
  EXPECT_EQ(si().orig_video_isVGA, 1);  // from the VGA probe
  EXPECT_EQ(si().orig_x, 70);
  EXPECT_EQ(si().orig_y, 20);
  EXPECT_EQ(si().lfb_width, 0);
}

TEST_F(VideoVesa, FailedModeSetIsAnUndefinedMode) {
  add_vbe();
  display->vbe_modes[0x120] = {0x01, 640, 480};  // neither text nor graphics
  run(0x0320);
  EXPECT_NE(output().find("Undefined video mode number: 320\r\n"),
            std::string::npos);
  EXPECT_TRUE(display->vbe_mode_sets().empty());
  EXPECT_EQ(hdr().vid_mode, 0x0f04);
}

}  // namespace
}  // namespace video_test
