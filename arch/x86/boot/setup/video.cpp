// Video mode selection: probes the cards, sets the mode hdr.vid_mode asks
// for (or the one picked from the menu), keeps the text screen across the
// change and records the result in screen_info and edid_info.
#include "video.h"

#include "setup.h"
#include "setup_string.h"
#include "video_card.h"

namespace setup16 {

card_info* const video_cards[VIDEO_CARD_COUNT] = {&video_vga, &video_vesa,
                                                  &video_bios};
video_state video_display;

namespace {

// The text window of either text segment holds 32 KiB: 16384 cells.
constexpr u32 kTextWindowCells = 0x4000;
constexpr u16 kBlankCell = 0x0720;
constexpr u8 kNoCursor = 0x01;  // screen_info.flags

// Allocation only moves this up; single blocks are not freed, and video_heap_reset drops them all
// at once.
u16 heap_next = SETUP_END;

struct saved_screen_state {
  u16 x, y;
  u16 curx, cury;
  u16 data;  // heap offset of x * y cells, 0: nothing saved
};
saved_screen_state saved_screen;

// Text geometry that fits the text window; anything else sizes nothing.
bool geometry_fits(u32 columns, u32 rows) {
  return columns != 0 && rows != 0 && columns * rows <= kTextWindowCells;
}

// Every bios_call overwrites this and returns a reference to it, so a caller must take what it
// needs before calling again.
bios_regs answer;

const bios_regs& bios_call(u8 int_no, u16 ax, u16 bx, u16 cx, u16 dx,
                           const far_ptr* buffer) {
  bios_regs in;
  initregs(&in);
  in.ax = ax;
  in.bx = bx;
  in.cx = cx;
  in.dx = dx;
  if (buffer) {
    in.es = buffer->seg;
    in.di = buffer->off;
  }
  intcall(int_no, &in, &answer);
  return answer;
}

void store_cursor_position() {
  screen_info& si = bp().screen_info;
  const bios_regs& out = video_int(0x10, 0x0300);
  si.orig_x = out.dl;
  si.orig_y = out.dh;
  // A cursor whose end line lies above its start line is not drawn: CH = 0x0e with CL = 0x0d
  // counts as hidden, just like bit 5 of CH.
  const bool hidden = (out.ch & 0x20) || (out.cl & 0x1f) < (out.ch & 0x1f);
  si.flags = hidden ? (si.flags | kNoCursor) : (si.flags & ~kNoCursor);
}

void store_video_mode() {
  screen_info& si = bp().screen_info;
  const bios_regs& out = video_int(0x10, 0x0f00);
  si.orig_video_mode = out.al & 0x7f;
  si.orig_video_page = out.bh;
}

void save_screen() {
  const screen_info& si = bp().screen_info;
  const u32 x = si.orig_video_cols, y = si.orig_video_lines;
  // Cleared first, so that each early return leaves data at 0 and restore_screen does nothing.
  saved_screen = {};
  if (!geometry_fits(x, y)) return;
  // Asks for 512 bytes more than the cells take, leaving room for mode lists built later on the
  // same heap: 80x25 needs 4512 bytes free and uses 4000.
  if (video_heap_free() < 2 * (x * y + 256)) return;
  const u16 data = video_heap_alloc(static_cast<u16>(x * y * 2), 2);
  if (!data) return;
  u16* cells = heap_object<u16>(data);
  const u16 seg = video_display.text_segment;
  for (u32 i = 0; i < x * y; ++i)
    cells[i] = seg_read16(seg, static_cast<u16>(i * 2));
  saved_screen = {static_cast<u16>(x), static_cast<u16>(y), si.orig_x,
                  si.orig_y, data};
}

void restore_screen() {
  const screen_info& si = bp().screen_info;
  const u32 xs = si.orig_video_cols, ys = si.orig_video_lines;
  if (video_display.graphic_mode || !saved_screen.data) return;
  if (!geometry_fits(xs, ys)) return;
  const u16* src = heap_object<u16>(saved_screen.data);
  const u16 seg = video_display.text_segment;
  u16 dst = 0;
  for (u32 row = 0; row < ys; ++row) {
    u32 col = 0;
    if (row < saved_screen.y) {
      const u32 copy = xs < saved_screen.x ? xs : saved_screen.x;
      for (; col < copy; ++col, dst += 2) seg_write16(seg, dst, src[col]);
      // Steps over a whole saved row even if less was copied: going from 132 to 80 columns, 52
      // cells are skipped.
      src += saved_screen.x;
    }
    for (; col < xs; ++col, dst += 2) seg_write16(seg, dst, kBlankCell);
  }
  // The new screen may be smaller, so the cursor is held inside it; the position is then read back
  // into screen_info.
  const u16 curx = saved_screen.curx < xs ? saved_screen.curx : xs - 1;
  const u16 cury = saved_screen.cury < ys ? saved_screen.cury : ys - 1;
  video_int(0x10, 0x0200, 0, 0, static_cast<u16>((cury << 8) | curx));
  store_cursor_position();
}

// Text rows now on screen: the forced value or the BIOS's.
u16 current_rows() {
  return video_display.force_y
             ? video_display.force_y
             : static_cast<u16>(seg_read8(0, BDA_ROWS_MINUS_1) + 1);
}

// Vertical display end = font height x rows - 1.
void recalc_vertical() {
  const u32 font = seg_read8(0, BDA_FONT_HEIGHT);
  const u32 rows = current_rows();
  if (font == 0 || rows == 0) return;
  // The value has ten bits: the low eight go to register 0x12, bit 8 to bit 1 of register 0x07 and
  // bit 9 to bit 6. Font 16 with 25 rows gives 399 = 0x18f: 0x8f, with bit 1 set and bit 6 clear.
  const u32 end = font * rows - 1;
  const u16 crtc = vga_crtc();
  out_idx(in_idx(crtc, 0x11) & 0x7f, crtc, 0x11);  // unlock CR0-7
  out_idx(static_cast<u8>(end), crtc, 0x12);
  const u8 overflow = static_cast<u8>(
      (in_idx(crtc, 0x07) & 0xbd) | ((end >> 7) & 0x02) | ((end >> 3) & 0x40));
  out_idx(overflow, crtc, 0x07);
}

// A listed mode by menu position, number or resolution, else an identifier
// in some card's extra range.
int raw_set_mode(u16 mode) {
  // Counts visible modes across all cards, so a hidden mode takes no position but still answers to
  // its number. A resolution is rows << 8 plus columns: 80x25 is 0x1950. The first match wins.
  u16 position = 0;
  for (card_info* card : video_cards) {
    for (int i = 0; i < card->mode_count; ++i) {
      const mode_info& mi = card->modes[i];
      const bool visible = mode_visible(mi);
      if ((visible && mode == position) || mode == mi.mode ||
          mode == mode_resolution_id(mi))
        return card->set_mode(&mi);
      if (visible) ++position;
    }
  }
  for (card_info* card : video_cards) {
    if (mode >= card->extra_first &&
        u32(mode) < u32(card->extra_first) + card->extra_count) {
      // Carries only the number, and lives only until set_mode returns.
      const mode_info unlisted = {mode, 0, 0, 0};
      return card->set_mode(&unlisted);
    }
  }
  return -1;
}

}  // namespace

const bios_regs& video_int(u8 int_no, u16 ax, u16 bx, u16 cx, u16 dx) {
  return bios_call(int_no, ax, bx, cx, dx, nullptr);
}

const bios_regs& video_int_buffer(u16 ax, u16 bx, u16 cx, far_ptr buffer) {
  return bios_call(0x10, ax, bx, cx, 0, &buffer);
}

void video_heap_reset() { heap_next = SETUP_END; }

u16 video_heap_next(u16 align) {
  return static_cast<u16>((u32(heap_next) + align - 1) & ~u32(align - 1));
}

u16 video_heap_free() {
  const u32 next = heap_next;
  // Tested before subtracting, as the unsigned difference would wrap if the heap ended below the
  // next offset.
  return heap_end > next ? static_cast<u16>(heap_end - next) : 0;
}

u16 video_heap_alloc(u16 size, u16 align) {
  const u32 start = (u32(heap_next) + align - 1) & ~u32(align - 1);
  if (start + size > heap_end) return 0;
  heap_next = static_cast<u16>(start + size);
  return static_cast<u16>(start);
}

void store_mode_params() {
  // In a graphic mode the text cursor, columns and rows do not describe the screen, so screen_info
  // is left as it is.
  if (video_display.graphic_mode) return;
  store_cursor_position();
  store_video_mode();
  screen_info& si = bp().screen_info;
  video_display.text_segment = si.orig_video_mode == 0x07 ? 0xb000 : 0xb800;
  si.orig_video_points = seg_read16(0, BDA_FONT_HEIGHT);
  const u16 x = video_display.force_x ? video_display.force_x
                                      : seg_read16(0, BDA_COLUMNS);
  u16 y = 25;
  if (video_display.force_y)
    y = video_display.force_y;
  else if (video_display.adapter != ADAPTER_CGA)
    y = static_cast<u16>(seg_read8(0, BDA_ROWS_MINUS_1) + 1);
  si.orig_video_cols = static_cast<u8>(x);
  si.orig_video_lines = static_cast<u8>(y);
}

void probe_cards(bool unsafe) {
  for (card_info* card : video_cards) {
    if (card->unsafe != unsafe) continue;
    // The old count must go before the probe runs: bios_probe points modes at a new, empty list
    // and then calls mode_defined, which would read that list by the old count.
    card->mode_count = 0;
    card->mode_count = card->probe ? card->probe() : 0;
  }
}

bool mode_defined(u16 mode) {
  for (card_info* card : video_cards)
    for (int i = 0; i < card->mode_count; ++i)
      if (card->modes[i].mode == mode) return true;
  return false;
}

int video_set_mode(u32 request) {
  // Refused before the cast, which would turn VIDEO_SCAN (0x1ccb7) into the unrelated mode 0xccb7.
  if (request > 0xffff) return -1;
  u16 mode = static_cast<u16>(request);
  if (mode == VIDEO_CURRENT) return 0;
  // These two identifiers have the VIDEO_RECALC bit set, so they are replaced before that bit is
  // masked and tested.
  if (mode == VIDEO_NORMAL)
    mode = VIDEO_80x25;
  else if (mode == VIDEO_EXTENDED)
    mode = VIDEO_8POINT;
  if (raw_set_mode(mode & ~VIDEO_RECALC)) return -1;
  if (mode & VIDEO_RECALC) recalc_vertical();
  return 0;
}

void realmode_video_setup() {
  u32 mode = bp().hdr.vid_mode;
  video_heap_reset();
  video_display = {};
  video_display.text_segment = 0xb800;
  // Cards marked unsafe are not probed below, so their lists must read as empty from the start.
  for (card_info* card : video_cards) card->mode_count = 0;

  // Gives save_screen its geometry and cursor. The adapter field is still 0 (ADAPTER_CGA) from the
  // clearing above, so this call records 25 lines.
  store_mode_params();
  save_screen();
  probe_cards(false);
  // A mode that cannot be set leads to the menu, again and again until one is accepted.
  for (;;) {
    if (mode == VIDEO_ASK) mode = video_mode_menu();
    if (video_set_mode(mode) == 0) break;
    setup_printf("Undefined video mode number: %x\n", mode);
    mode = VIDEO_ASK;
  }
  bp().hdr.vid_mode = static_cast<u16>(mode);
  vesa_store_edid();
  // Must follow the mode change and precede restore_screen, which lays the saved cells out by the
  // new columns and rows.
  store_mode_params();
  if (video_display.do_restore) restore_screen();
}

}  // namespace setup16
