// The VGA card: the plain CGA/MDA/HGC, EGA and VGA text modes, set through
// the BIOS with font and scan-line changes and CRT controller writes.
#include "hw/io.h"
#include "setup.h"
#include "video_card.h"

namespace setup16 {

namespace {

constexpr u16 kMiscOutputRead = 0x3cc;
constexpr u16 kMiscOutputWrite = 0x3c2;
constexpr u16 kCrtColour = 0x3d4;
constexpr u16 kCrtMono = 0x3b4;

constexpr mode_info cga_modes[] = {
    {VIDEO_80x25, 80, 25, 0},
};
constexpr mode_info ega_modes[] = {
    {VIDEO_80x25, 80, 25, 0},
    {VIDEO_8POINT, 80, 43, 0},
};
constexpr mode_info vga_modes[] = {
    {VIDEO_80x25, 80, 25, 0}, {VIDEO_8POINT, 80, 50, 0},
    {VIDEO_80x43, 80, 43, 0}, {VIDEO_80x28, 80, 28, 0},
    {VIDEO_80x30, 80, 30, 0}, {VIDEO_80x34, 80, 34, 0},
    {VIDEO_80x60, 80, 60, 0},
};

struct adapter_table {
  const char* name;
  const mode_info* modes;
  int count;
};
constexpr adapter_table adapters[] = {
    {"CGA/MDA/HGC", cga_modes, 1},
    {"EGA", ega_modes, 2},
    {"VGA", vga_modes, 7},
};
static_assert(sizeof(cga_modes) / sizeof(mode_info) == 1);
static_assert(sizeof(ega_modes) / sizeof(mode_info) == 2);
static_assert(sizeof(vga_modes) / sizeof(mode_info) == 7);

void video_call(u16 ax, u16 bx = 0, u16 cx = 0) { video_int(0x10, ax, bx, cx); }

// Text mode 3, or 7 when the display is in mode 7 now.
void set_basic_mode() {
  const u8 mode = video_int(0x10, 0x0f00).al == 7 ? 7 : 3;
  video_call(mode);  // AH = 0: set mode
  video_display.do_restore = true;
}

void set_8point_font() {
  video_call(0x1112, 0x00);  // load the 8x8 font
  video_call(0x1200, 0x20);  // alternate print-screen routine
  video_call(0x1201, 0x34);  // no cursor emulation
  video_call(0x0100, 0, 0x0607);
}

void set_14point_font() {
  video_call(0x1111, 0x00);  // load the 8x14 font
  video_call(0x1201, 0x34);
  video_call(0x0100, 0, 0x0b0c);
}

void set_80x43() {
  video_call(0x1201, 0x30);  // 350 scan lines
  video_call(0x0003);
  set_8point_font();
}

void set_480_scanlines() {
  const u16 crtc = vga_crtc();
  out_idx(0x0c, crtc, 0x11);  // vertical sync end, CR0-7 unlocked
  out_idx(0x0b, crtc, 0x06);  // vertical total
  out_idx(0x3e, crtc, 0x07);  // overflow
  out_idx(0xea, crtc, 0x10);  // vertical sync start
  out_idx(0xdf, crtc, 0x12);  // vertical display end
  out_idx(0xe7, crtc, 0x15);  // vertical blank start
  out_idx(0x04, crtc, 0x16);  // vertical blank end
  const u8 misc = (hw::inb(kMiscOutputRead) & 0x0d) | 0xe2;
  hw::outb(kMiscOutputWrite, misc);
}

void set_vertical_end(u16 lines) {
  const u16 crtc = vga_crtc();
  out_idx(0x3e, crtc, 0x07);
  out_idx(static_cast<u8>(lines - 1), crtc, 0x12);
}

int vga_set_mode(const mode_info* mode) {
  set_basic_mode();
  video_display.force_x = mode->x;
  video_display.force_y = mode->y;
  switch (mode->mode) {
    case VIDEO_8POINT:
      set_8point_font();
      break;
    case VIDEO_80x43:
      set_80x43();
      break;
    case VIDEO_80x28:
      set_14point_font();
      break;
    case VIDEO_80x30:
      set_480_scanlines();
      set_vertical_end(30 * 16);
      break;
    case VIDEO_80x34:
      set_480_scanlines();
      set_14point_font();
      set_vertical_end(34 * 14);
      break;
    case VIDEO_80x60:
      set_480_scanlines();
      set_8point_font();
      set_vertical_end(60 * 8);
      break;
    default:
      break;
  }
  return 0;
}

int vga_probe() {
  screen_info& si = bp().screen_info;
  const u16 ega_bx = video_int(0x10, 0x1200, 0x0010).bx;  // EGA/VGA info
  si.orig_video_ega_bx = ega_bx;
  u8 adapter = ADAPTER_CGA;
  if ((ega_bx & 0xff) != 0x10) {  // an EGA or VGA BIOS changed BL
    // Display combination code.
    if (video_int(0x10, 0x1a00).al == 0x1a) {
      adapter = ADAPTER_VGA;
      si.orig_video_isVGA = 1;
    } else {
      adapter = ADAPTER_EGA;
    }
  }
  video_display.adapter = adapter;
  video_vga.label = adapters[adapter].name;
  video_vga.modes = adapters[adapter].modes;
  return adapters[adapter].count;
}

}  // namespace

card_info video_vga = {"VGA", vga_set_mode, vga_probe, vga_modes,
                       0,     false,        0,         0};

u16 vga_crtc() {
  return (hw::inb(kMiscOutputRead) & 1) ? kCrtColour : kCrtMono;
}

u8 in_idx(u16 port, u8 index) {
  hw::outb(port, index);
  return hw::inb(static_cast<u16>(port + 1));
}

void out_idx(u8 value, u16 port, u8 index) {
  hw::outw(port, static_cast<u16>(index | (value << 8)));
}

}  // namespace setup16
