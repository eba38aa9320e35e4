// Stand-in for the video mode selection until it is written: the display
// stays in the mode the BIOS set, and that mode's text geometry and cursor
// are recorded in screen_info.
#include "setup.h"
#include "video.h"

namespace setup16 {

void realmode_video_setup() {
  screen_info& si = bp().screen_info;
  bios_regs in, out;
  initregs(&in);
  in.ah = 0x03;  // cursor position and shape
  intcall(0x10, &in, &out);
  si.orig_x = out.dl;
  si.orig_y = out.dh;

  initregs(&in);
  in.ah = 0x0f;  // current mode
  intcall(0x10, &in, &out);
  si.orig_video_mode = out.al & 0x7f;
  si.orig_video_page = out.bh;
  si.orig_video_points = seg_read16(0, 0x485);
  si.orig_video_cols = static_cast<u8>(seg_read16(0, 0x44a));
  si.orig_video_lines = 25;
}

}  // namespace setup16
