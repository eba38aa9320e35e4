// Common set-up of the video mode selection's tests: the simulated PC of
// the setup's tests with a fake display, a valid heap, and a VBE 2.0
// controller offering a graphics mode and a text mode.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "fake_display.h"
#include "setup_fixture.h"
#include "video.h"
#include "video_card.h"

namespace video_test {

inline constexpr u16 kHeapEnd = 0xee00;

// A card's modes as {mode, x, y, depth}.
using card_view = std::vector<std::array<u16, 4>>;
inline card_view view(const setup16::card_info& card) {
  card_view out;
  for (int i = 0; i < card.mode_count; ++i) {
    const setup16::mode_info& m = card.modes[i];
    out.push_back({m.mode, m.x, m.y, m.depth});
  }
  return out;
}
inline constexpr u32 kFramebuffer = 0xfd000000;

class VideoTest : public SetupTest {
 protected:
  void SetUp() override { SetUpWith(Adapter::kVga); }
  void SetUpWith(Adapter adapter) {
    display.reset();
    SetupTest::SetUp();
    display = std::make_unique<FakeDisplay>(adapter);
    hdr().loadflags |= LOADFLAG_HEAP_VALID;
    setup16::heap_end = kHeapEnd;
  }
  void TearDown() override { display.reset(); }

  // A VBE 2.0 controller listing 0x101 (640x480, 8 bits) and 0x108 (text,
  // 80x60); 0x10c (text, 132x60) and 0x118 (1024x768, 32 bits) exist but
  // are not listed.
  void add_vbe() {
    FakeDisplay& d = *display;
    d.vbe_version = 0x0200;
    d.vbe_capabilities = 1;
    d.vbe_total_memory = 256;
    d.vbe_list = {0x101, 0x108, 0xffff};
    VbeMode m101{kVbeGraphics, 640, 480, 8, 4, 1, 640, kFramebuffer};
    m101.pages = 3;
    d.vbe_modes[0x101] = m101;
    d.vbe_modes[0x108] = {kVbeText, 80, 60};
    d.vbe_modes[0x10c] = {kVbeText, 132, 60};
    VbeMode m118{kVbeGraphics, 1024, 768, 32, 6, 1, 4096, kFramebuffer};
    const u8 masks[8] = {8, 16, 8, 8, 8, 0, 8, 24};
    std::memcpy(m118.masks, masks, 8);
    d.vbe_modes[0x118] = m118;
  }

  void run(u16 vid_mode) {
    hdr().vid_mode = vid_mode;
    setup16::realmode_video_setup();
  }
  void type(const std::string& keys) {
    for (char c : keys) display->keys.push_back(static_cast<u8>(c));
  }
  const screen_info& si() { return bp().screen_info; }
  std::string output() { return setup16::sim::teletype(); }

  std::unique_ptr<FakeDisplay> display;
};

}  // namespace video_test
