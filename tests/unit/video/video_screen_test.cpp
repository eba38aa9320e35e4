// The text screen kept across a mode change: what is saved on the heap,
// how it is copied back into the new geometry, and the cursor clamp.
#include "video_fixture.h"

namespace video_test {
namespace {

namespace sim = setup16::sim;

constexpr u16 kText = 0xb800;
// A cell value that names its place on the screen it was written to.
u16 mark(int col, int row) {
  return static_cast<u16>(0x1000 + row * 200 + col);
}

class VideoScreen : public VideoTest {
 protected:
  // Text of cols x rows, every cell marked, the cursor at (x, y).
  void fill(u16 cols, u16 rows, u8 font, u8 x, u8 y) {
    display->set_geometry(cols, rows, font);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) display->set_cell(kText, c, r, mark(c, r));
    display->cursor_x = x;
    display->cursor_y = y;
    display->clear_cell = 0xeeee;  // what the BIOS leaves after a mode set
  }
  std::vector<sim::BiosCall> cursor_sets() { return sim::calls_to(0x10, 0x02); }
};

TEST_F(VideoScreen, ContentsFollowIntoTheNewGeometry) {
  struct Case {
    u16 from_cols, from_rows;
    u8 font;
    u16 mode;
    u16 to_cols, to_rows;
  } cases[] = {
      {80, 25, 16, 0x0f01, 80, 50},   // more rows: the rest blank
      {80, 50, 8, 0x0f00, 80, 25},    // fewer rows: the top kept
      {132, 43, 8, 0x0f00, 80, 25},   // narrower: the left columns
      {80, 25, 16, 0x030c, 132, 60},  // wider: the rest of each row blank
  };
  for (const Case& c : cases) {
    SetUp();
    add_vbe();
    fill(c.from_cols, c.from_rows, c.font, 3, 4);
    run(c.mode);
    SCOPED_TRACE(testing::Message() << std::hex << c.mode);
    ASSERT_EQ(display->columns(), c.to_cols);
    ASSERT_EQ(si().orig_video_lines, c.to_rows);
    for (int r = 0; r < c.to_rows; ++r) {
      for (int col = 0; col < c.to_cols; ++col) {
        const bool saved = r < c.from_rows && col < c.from_cols;
        ASSERT_EQ(display->cell(kText, col, r), saved ? mark(col, r) : 0x0720)
            << "cell " << col << "," << r;
      }
    }
    ASSERT_EQ(cursor_sets().size(), 1u);
    EXPECT_EQ(si().orig_x, 3);
    EXPECT_EQ(si().orig_y, 4);
  }
}

TEST_F(VideoScreen, CursorIsClampedToTheNewScreen) {
  struct Case {
    u16 from_cols, from_rows;
    u8 x, y;
    u16 mode;
    u8 want_x, want_y;
  } cases[] = {
      {80, 50, 79, 45, 0x0f00, 79, 24},
      {132, 43, 131, 42, 0x0f00, 79, 24},
      {132, 43, 100, 10, 0x0f01, 79, 10},
      {80, 25, 79, 24, 0x0f01, 79, 24},  // fits: kept
  };
  for (const Case& c : cases) {
    SetUp();
    fill(c.from_cols, c.from_rows, 8, c.x, c.y);
    run(c.mode);
    const auto sets = cursor_sets();
    ASSERT_EQ(sets.size(), 1u) << c.x << "," << c.y;
    EXPECT_EQ(sets[0].in.dl, c.want_x);
    EXPECT_EQ(sets[0].in.dh, c.want_y);
    EXPECT_EQ(sets[0].in.bh, 0);  // page 0
    EXPECT_EQ(si().orig_x, c.want_x);
    EXPECT_EQ(si().orig_y, c.want_y);
  }
}

TEST_F(VideoScreen, NothingIsRestoredWithoutASavedScreen) {
  // The heap needs 2 x (cells + 256) bytes free to save 80x25.
  const u16 need = 2 * (80 * 25 + 256);
  struct Case {
    bool heap_valid;
    u16 heap_end;
    bool restored;
  } cases[] = {
      {false, setup16::SETUP_END, false},
      {true, static_cast<u16>(setup16::SETUP_END + need - 2), false},
      {true, static_cast<u16>(setup16::SETUP_END + need), true},
  };
  for (const Case& c : cases) {
    SetUp();
    if (!c.heap_valid) hdr().loadflags &= ~LOADFLAG_HEAP_VALID;
    setup16::heap_end = c.heap_end;
    fill(80, 25, 16, 5, 6);
    run(0x0f01);
    SCOPED_TRACE(c.heap_end);
    EXPECT_EQ(display->cell(kText, 5, 6), c.restored ? mark(5, 6) : 0xeeee);
    EXPECT_EQ(cursor_sets().size(), c.restored ? 1u : 0u);
  }
}

TEST_F(VideoScreen, NoRestoreIntoAnEmptyOrOversizedScreen) {
  // A VBE text mode whose geometry reads back as 0 columns, or as more
  // cells than the text window holds: nothing is written and the cursor is
  // not set to a place outside the screen.
  struct Case {
    u16 cols, rows;
  } cases[] = {{0, 25}, {80, 256}, {255, 255}};
  for (const Case& c : cases) {
    SetUp();
    add_vbe();
    display->vbe_modes[0x10c] = {kVbeText, c.cols, c.rows};
    fill(80, 25, 16, 5, 6);
    run(0x030c);
    SCOPED_TRACE(testing::Message() << c.cols << "x" << c.rows);
    EXPECT_EQ(cursor_sets().size(), 0u);
    EXPECT_EQ(display->cell(kText, 5, 6), 0xeeee);
  }
}

TEST_F(VideoScreen, GraphicsModeIsNotRestored) {
  add_vbe();
  fill(80, 25, 16, 5, 6);
  run(0x0301);
  EXPECT_EQ(cursor_sets().size(), 0u);
  EXPECT_EQ(display->cell(kText, 5, 6), 0xeeee);
  // The text values recorded before the switch stay.
  EXPECT_EQ(si().orig_video_cols, 80);
  EXPECT_EQ(si().orig_video_lines, 25);
  EXPECT_EQ(si().orig_x, 5);
}

}  // namespace
}  // namespace video_test
