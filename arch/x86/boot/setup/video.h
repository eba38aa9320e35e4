// Video mode selection: puts the display into the mode hdr.vid_mode asks
// for and records it in screen_info.
#pragma once

namespace setup16 {

void realmode_video_setup();

}  // namespace setup16
