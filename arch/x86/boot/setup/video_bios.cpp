// The BIOS card: text modes found by trying BIOS mode numbers one by one
// (probed only when the user asks for a scan, and only on EGA or VGA).
#include "hw/io.h"
#include "setup.h"
#include "video_card.h"

namespace setup16 {

namespace {

constexpr u8 kFirstTried = 0x14;
constexpr u8 kLastTried = 0x7f;
constexpr u16 kAttributeController = 0x3c0;
constexpr u16 kGraphicsController = 0x3ce;
constexpr u8 kAttributePaletteSource = 0x20;  // keeps the display on

// Sets BIOS mode and checks that it took; a mode that did not take puts
// the mode the setup found back.
int set_bios_mode(u8 mode) {
  video_int(0x10, mode);                             // AH = 0: set mode
  const u8 now = video_int(0x10, 0x0f00).al & 0x7f;  // bit 7 may stay set
  video_display.do_restore = true;  // the screen's contents are gone
  if (now == mode) return 0;
  const u8 previous = bp().screen_info.orig_video_mode;
  if (now != previous) video_int(0x10, previous);
  return -1;
}

int bios_set_mode(const mode_info* mode) {
  return set_bios_mode(static_cast<u8>(mode->mode - VIDEO_FIRST_BIOS));
}

// Attribute controller register 0x10 (mode control). The controller's
// index/data flip-flop is reset through input status 1 first, and again
// afterwards so that the next write is taken as an index.
u8 attribute_mode_control(u16 crtc) {
  const u16 input_status = static_cast<u16>(crtc + 6);
  (void)hw::inb(input_status);
  hw::outb(kAttributeController, 0x10 | kAttributePaletteSource);
  const u8 value = hw::inb(kAttributeController + 1);
  (void)hw::inb(input_status);
  return value;
}

// A text mode: the attribute controller's graphics bit and the graphics
// controller's graphics bit are clear, and the cursor location low is 0.
bool looks_like_text(u16 crtc) {
  if (attribute_mode_control(crtc) & 0x01) return false;
  if (in_idx(kGraphicsController, 0x06) & 0x01) return false;
  return in_idx(crtc, 0x0f) == 0;
}

int bios_probe() {
  if (video_display.adapter != ADAPTER_EGA &&
      video_display.adapter != ADAPTER_VGA)
    return 0;
  const u8 saved_mode = bp().screen_info.orig_video_mode;
  const u16 crtc = vga_crtc();
  video_bios.modes = heap_object<mode_info>(video_heap_next(2));
  int count = 0;
  for (u16 mode = kFirstTried; mode <= kLastTried; ++mode) {
    if (video_heap_free() < sizeof(mode_info)) break;
    if (mode_defined(static_cast<u16>(VIDEO_FIRST_BIOS + mode))) continue;
    if (set_bios_mode(static_cast<u8>(mode))) continue;
    if (!looks_like_text(crtc)) continue;
    const u16 slot = video_heap_alloc(sizeof(mode_info), 2);
    if (!slot) break;
    *heap_object<mode_info>(slot) = {
        static_cast<u16>(VIDEO_FIRST_BIOS + mode), seg_read16(0, BDA_COLUMNS),
        static_cast<u16>(seg_read8(0, BDA_ROWS_MINUS_1) + 1), 0};
    ++count;
  }
  set_bios_mode(saved_mode);
  return count;
}

}  // namespace

card_info video_bios = {"BIOS", bios_set_mode,    bios_probe,      nullptr, 0,
                        true,   VIDEO_FIRST_BIOS, VIDEO_BIOS_COUNT};

}  // namespace setup16
