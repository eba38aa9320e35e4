// configure_graphics_output under the fake firmware of both widths: the
// device, the mode each request picks, the mode list, and screen_info and
// edid_info as the kernel core reads them.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fake_graphics.h"
#include "firmware_test.h"
#include "graphics_output_setup.h"

namespace {

using uefi_fake::FakeGop;
using uefi_fake::FirmwareTest;
using uefi_fake::GopMode;

// Fake graphics devices are attached to the fixture's fake firmware, a request string is parsed
// into the global efifb_request, and configure_graphics_output then picks a device and a mode and
// fills screen_info and edid_info. The tests judge the outcome by the SetMode calls the device
// recorded, the console text and the two records. Table-driven tests must restart the firmware
// first, then create the devices, then configure, because devices, queued keys and replaced
// services belong to the current firmware.
constexpr u32 RGB = PixelRedGreenBlueReserved8BitPerColor;
constexpr u32 BGR = PixelBlueGreenRedReserved8BitPerColor;
constexpr u32 MASK = PixelBitMask;
constexpr u32 BLT = PixelBltOnly;

const GopMode BGR_800 = {800, 600, BGR};
const GopMode BGR_1024 = {1024, 768, BGR};
// The depth of a mask mode comes from its mask bits: 8 + 8 + 8 gives 24 here, as the reserved mask
// is 0, and 5 + 6 + 5 gives 16 for MASK_565.
const GopMode MASK_1024_24 = {1024, 768, MASK, {0xff0000, 0xff00, 0xff, 0}};
const GopMode MASK_565 = {640, 480, MASK, {0xf800, 0x07e0, 0x001f, 0}};

// The fields of screen_info that are not zero, by name.
std::map<std::string, u64> nonzero_fields(const screen_info& si) {
  // Leaving out zero fields keeps the expected tables short and still strict: a field that a table
  // does not name must be 0, or the maps differ.
  const std::map<std::string, u64> all = {
      {"orig_video_isVGA", si.orig_video_isVGA},
      {"lfb_width", si.lfb_width},
      {"lfb_height", si.lfb_height},
      {"lfb_depth", si.lfb_depth},
      {"lfb_base", si.lfb_base},
      {"lfb_size", si.lfb_size},
      {"lfb_linelength", si.lfb_linelength},
      {"red_size", si.red_size},
      {"red_pos", si.red_pos},
      {"green_size", si.green_size},
      {"green_pos", si.green_pos},
      {"blue_size", si.blue_size},
      {"blue_pos", si.blue_pos},
      {"rsvd_size", si.rsvd_size},
      {"rsvd_pos", si.rsvd_pos},
      {"pages", si.pages},
      {"capabilities", si.capabilities},
      {"ext_lfb_base", si.ext_lfb_base},
  };
  std::map<std::string, u64> set;
  for (const auto& [name, value] : all)
    if (value) set[name] = value;
  // Nothing else of the record is written.
  screen_info rest = si;
  // The fields listed above are cleared in a copy, so whatever is left in it was written outside
  // that list. A field added to the map must be cleared here as well, or it will also be reported
  // as "(other fields)".
  rest.orig_video_isVGA = 0;
  rest.lfb_width = rest.lfb_height = rest.lfb_depth = rest.lfb_linelength = 0;
  rest.lfb_base = rest.lfb_size = rest.capabilities = rest.ext_lfb_base = 0;
  rest.red_size = rest.red_pos = rest.green_size = rest.green_pos = 0;
  rest.blue_size = rest.blue_pos = rest.rsvd_size = rest.rsvd_pos = 0;
  rest.pages = 0;
  const screen_info zero = {};
  // A stray write becomes an extra map entry, which makes the comparison with the expected fields
  // fail.
  if (std::memcmp(&rest, &zero, sizeof rest) != 0) set["(other fields)"] = 1;
  return set;
}

bool all_zero(const void* p, size_t n) {
  const u8* b = static_cast<const u8*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

// The fixture holds the two records that configure_graphics_output fills. The request is a global
// and not part of the fixture, so it is cleared on both sides of a test to keep one test's request
// out of the next.
class Graphics : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    efifb_request = {};
  }
  void TearDown() override {
    efifb_request = {};
    FirmwareTest::TearDown();
  }
  // A fresh firmware for the next case of a table.
  void restart() {
    // Call this before creating a FakeGop, queueing a key or replacing a service for the case,
    // since those are set on the firmware that fw() returns at that moment.
    start(uefi_fake::Firmware::Options{});
    efifb_request = {};
  }
  // The request and both records are cleared first, so a value seen afterwards comes from this
  // call. An empty request string leaves the kind at EFIFB_KEEP_MODE.
  efi_status_t configure(const char* request) {
    efifb_request = {};
    parse_efifb_settings(request);
    si_ = {};
    edid_ = {};
    return configure_graphics_output(&si_, &edid_);
  }
  screen_info si_ = {};
  edid_info edid_ = {};
};

TEST_P(Graphics, TheModeEachRequestPicks) {
  // Here current is the device's mode before the call and want its mode afterwards; the two are
  // equal when the request is met already, matches nothing or is rejected.
  struct Case {
    const char* request;
    std::vector<GopMode> modes;
    u32 current;
    u32 want;
    std::string messages;
    bool query_fails = false;
  };
  const std::vector<GopMode> three = {BGR_800, BGR_1024, MASK_1024_24};
  // Among the three usual modes, 1024x768 matches modes 1 and 2 and the lower number wins, while
  // depth 24 singles out mode 2. Depth 288 is stored as 32 and so picks mode 1. No mode there is
  // RGB, so "-rgb" changes nothing and prints nothing. For "auto", 1024x768 and 768x1024 both
  // cover 786432 pixels, so depth and then mode number decide. Modes with PixelBltOnly or the
  // unknown format 9 are passed over even when they are larger.
  const std::vector<Case> cases = {
      {"", three, 0, 0, ""},
      {"1024x768", three, 0, 1, ""},
      {"1024x768-24", three, 0, 2, ""},
      {"1024x768-32", three, 0, 1, ""},
      {"1024x768-288", three, 0, 1, ""},
      {"1024x768-bgr", three, 0, 1, ""},
      {"1024x768-rgb", three, 0, 0, ""},
      {"640x480-16", {BGR_800, MASK_565}, 0, 1, ""},
      // The current mode matching stays, though a lower one matches too.
      {"1024x768", {BGR_1024, BGR_800, BGR_1024}, 2, 2, ""},
      // Equal area: the larger depth, then the lower number.
      {"auto", three, 0, 1, ""},
      {"auto",
       {{640, 480, BGR}, {1024, 768, RGB}, BGR_1024, {768, 1024, BGR}},
       0,
       1,
       ""},
      {"auto", {BGR_800, {1920, 1080, BLT}, {4096, 2160, 9}}, 0, 0, ""},
      // No mode could be queried: no switch to an unchecked mode 0.
      {"auto", three, 2, 2, "", true},
      {"mode=2", three, 0, 2, ""},
      {"list,mode=2", three, 0, 2, ""},
      {"mode=2,bogus", three, 0, 2, ""},
      {"mode=0", three, 0, 0, ""},
      {"mode=3", three, 0, 0, "EFI stub: ERROR: Requested mode is invalid\r\n"},
      {"mode=1", three, 0, 0,
       "EFI stub: ERROR: Couldn't get mode information\r\n", true},
      {"mode=1",
       {BGR_800, {1024, 768, BLT}},
       0,
       0,
       "EFI stub: ERROR: Invalid PixelFormat\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("request \"") + c.request + "\", current " +
                 std::to_string(c.current));
    restart();
    FakeGop gop(fw(), c.modes, c.current);
    if (c.query_fails) gop.query_fails = [](u32) { return true; };
    ASSERT_EQ(configure(c.request), EFI_SUCCESS);
    EXPECT_EQ(gop.current(), c.want);
    // A switch takes exactly one SetMode call. When the device should stay where it is, no call
    // may be made, not even one that sets the current mode again.
    const std::vector<u32> sets =
        c.want == c.current ? std::vector<u32>{} : std::vector<u32>{c.want};
    EXPECT_EQ(gop.set_mode_calls(), sets);
    EXPECT_EQ(fw().console_text(), c.messages);
    // This also holds in the rows where all mode queries fail, so the description must not depend
    // on a successful query.
    EXPECT_EQ(u32{si_.lfb_width}, c.modes[c.want].width);
  }
}

TEST_P(Graphics, TheListOfModesThenAKeyOrTheWait) {
  struct Case {
    const char* what;
    bool key;
    bool console_input;
    const char* error;
    std::vector<u64> stalls;  // microseconds
  };
  // Only the row without console input expects a Stall, of 10 seconds or 10000000 microseconds.
  // With console input the wait must end, by key or by timeout, without calling Stall.
  const std::vector<Case> cases = {
      {"a key", true, true, "", {}},
      {"the wait runs out", false, true, "", {}},
      {"no console input",
       false,
       false,
       "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n",
       {10000000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    FakeGop gop(fw(),
                {BGR_800,
                 BGR_1024,
                 MASK_1024_24,
                 {640, 480, BLT},
                 {640, 480, 7},
                 BGR_800},
                0);
    // Mode 5 cannot be queried. It still counts in the "0-5" heading but gets no line of its own
    // in the list.
    gop.query_fails = [](u32 mode) { return mode == 5; };
    if (c.key) fw().queue_key({0, u'y'}, 0);
    if (!c.console_input) fw().remove_con_in();
    std::vector<u64> stalls;
    // The original service is copied before it is replaced, so the wrapper can note the time and
    // pass the call on without calling itself.
    auto stall = fw().services.Stall;
    fw().services.Stall = [&](u64 microseconds) {
      stalls.push_back(microseconds);
      return stall(microseconds);
    };
    // The later "list" replaces "auto", so the modes are only printed. Had "auto" taken effect,
    // the device would have left 800x600 for 1024x768, and the two checks at the end would fail.
    ASSERT_EQ(configure("auto,list"), EFI_SUCCESS);
    EXPECT_EQ(fw().console_text(),
              std::string("Available graphics modes are 0-5\r\n"
                          "  * = current mode\r\n"
                          "  - = unusable mode\r\n"
                          "Mode   0 * : Resolution 800x600-bgr\r\n"
                          "Mode   1   : Resolution 1024x768-bgr\r\n"
                          "Mode   2   : Resolution 1024x768-24\r\n"
                          "Mode   3  -: Resolution 640x480-blt\r\n"
                          "Mode   4  -: Resolution 640x480-xxx\r\n"
                          "\r\nPress any key to continue (or wait 10 "
                          "seconds)\r\n") +
                  c.error);
    EXPECT_EQ(stalls, c.stalls);
    EXPECT_TRUE(gop.set_mode_calls().empty());
    EXPECT_EQ(u32{si_.lfb_width}, 800u);
  }
}

TEST_P(Graphics, AFailedSetModeDescribesTheModeThenCurrent) {
  FakeGop gop(fw(), {BGR_800, BGR_1024}, 0);
  // The device refuses the switch and stays in mode 0. That costs an error message but not the
  // framebuffer: the call still succeeds and describes 800x600.
  gop.on_set_mode = [](u32) { return EFI_DEVICE_ERROR; };
  ASSERT_EQ(configure("mode=1"), EFI_SUCCESS);
  EXPECT_EQ(fw().console_text(),
            "EFI stub: ERROR: Failed to set requested mode\r\n");
  EXPECT_EQ(u32{si_.lfb_width}, 800u);
  EXPECT_EQ(u32{si_.lfb_height}, 600u);
}

TEST_P(Graphics, TheDevicePreference) {
  struct Device {
    u32 format;
    bool console_out;
  };
  struct Case {
    const char* what;
    std::vector<Device> devices;
    int chosen;  // -1: none
  };
  // Being the console-output device counts only among usable devices. In the third row device 0 is
  // console output but PixelBltOnly, and device 1 is usable but not console output, so device 2 is
  // chosen.
  const std::vector<Case> cases = {
      {"the console-output device", {{BGR, false}, {BGR, true}}, 1},
      {"else the first usable one", {{BGR, false}, {RGB, false}}, 0},
      {"an unusable console-output device is skipped",
       {{BLT, true}, {MASK, false}, {BGR, true}},
       2},
      {"the first usable one after unusable ones",
       {{BLT, false}, {RGB, false}},
       1},
      {"only PixelBltOnly devices", {{BLT, true}, {BLT, false}}, -1},
      {"no device at all", {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    std::vector<std::unique_ptr<FakeGop>> gops;
    for (size_t i = 0; i < c.devices.size(); ++i) {
      // This becomes mode 0, the current one, and its format decides whether the device is usable:
      // a PixelBltOnly device is skipped although its mode 1 is a usable BGR mode. The masks are
      // given for all formats but matter only for PixelBitMask.
      GopMode mode = {
          1024, 768, c.devices[i].format, {0xff0000, 0xff00, 0xff, 0}};
      // Two modes, so a device switched to the largest one shows.
      gops.push_back(std::make_unique<FakeGop>(
          fw(), std::vector<GopMode>{mode, {1280, 1024, BGR}}, 0,
          0x80000000 + i * 0x1000000));
      if (c.devices[i].console_out) gops.back()->mark_console_out();
    }
    const efi_status_t status = configure("auto");
    // "auto" moves the chosen device to mode 1, as 1280x1024 is larger than 1024x768. The devices
    // that were not chosen must see no SetMode call at all.
    for (size_t i = 0; i < gops.size(); ++i)
      EXPECT_EQ(gops[i]->set_mode_calls(), static_cast<int>(i) == c.chosen
                                               ? std::vector<u32>{1}
                                               : std::vector<u32>{})
          << "device " << i;
    if (c.chosen < 0) {
      EXPECT_EQ(status, EFI_NOT_FOUND);
      EXPECT_TRUE(all_zero(&si_, sizeof si_));
      EXPECT_TRUE(all_zero(&edid_, sizeof edid_));
    } else {
      EXPECT_EQ(status, EFI_SUCCESS);
      // The framebuffers lie 0x1000000 apart, so the base tells which device was described: device
      // 2 gives 0x82000000.
      EXPECT_EQ(u64{si_.lfb_base}, 0x80000000u + c.chosen * 0x1000000u);
    }
  }
}

TEST_P(Graphics, TheFramebufferDescription) {
  struct Case {
    const char* what;
    GopMode mode;
    u64 framebuffer;
    std::map<std::string, u64> want;
    u32 lands_on = 0;  // SetMode to mode 1 lands the device here
  };
  // The line length is pixels per scan line times bytes per pixel, and the size is that times the
  // height: 1920 * 4 = 7680, 832 * 4 = 3328 where the scan line is wider than the picture, and
  // 1025 * 3 = 3075. A base of 0x120000000 is split into lfb_base 0x20000000 and ext_lfb_base 1,
  // and capabilities goes from 1 to 3. Mask 0x07e0 gives size 6 at position 5. A position of 0,
  // such as red in RGB, is missing from the map because zero fields are dropped.
  const std::vector<Case> cases = {
      {"32-bit RGB",
       {1920, 1080, RGB},
       0x80000000,
       {{"orig_video_isVGA", 0x70},
        {"lfb_width", 1920},
        {"lfb_height", 1080},
        {"lfb_depth", 32},
        {"lfb_base", 0x80000000},
        {"lfb_linelength", 7680},
        {"lfb_size", 7680 * 1080},
        {"red_size", 8},
        {"green_size", 8},
        {"green_pos", 8},
        {"blue_size", 8},
        {"blue_pos", 16},
        {"rsvd_size", 8},
        {"rsvd_pos", 24},
        {"pages", 1},
        {"capabilities", 1}}},
      {"32-bit BGR above 4 GiB, a wider scan line",
       {800, 600, BGR, {}, 832},
       0x120000000,
       {{"orig_video_isVGA", 0x70},
        {"lfb_width", 800},
        {"lfb_height", 600},
        {"lfb_depth", 32},
        {"lfb_base", 0x20000000},
        {"ext_lfb_base", 1},
        {"lfb_linelength", 3328},
        {"lfb_size", 3328 * 600},
        {"red_size", 8},
        {"red_pos", 16},
        {"green_size", 8},
        {"green_pos", 8},
        {"blue_size", 8},
        {"rsvd_size", 8},
        {"rsvd_pos", 24},
        {"pages", 1},
        {"capabilities", 3}}},
      {"16-bit masks",
       MASK_565,
       0xc0000000,
       {{"orig_video_isVGA", 0x70},
        {"lfb_width", 640},
        {"lfb_height", 480},
        {"lfb_depth", 16},
        {"lfb_base", 0xc0000000},
        {"lfb_linelength", 1280},
        {"lfb_size", 1280 * 480},
        {"red_size", 5},
        {"red_pos", 11},
        {"green_size", 6},
        {"green_pos", 5},
        {"blue_size", 5},
        {"pages", 1},
        {"capabilities", 1}}},
      {"24-bit masks, odd scan line",
       {1024, 768, MASK, {0xff0000, 0xff00, 0xff, 0}, 1025},
       0x80000000,
       {{"orig_video_isVGA", 0x70},
        {"lfb_width", 1024},
        {"lfb_height", 768},
        {"lfb_depth", 24},
        {"lfb_base", 0x80000000},
        {"lfb_linelength", 3075},
        {"lfb_size", 3075 * 768},
        {"red_size", 8},
        {"red_pos", 16},
        {"green_size", 8},
        {"green_pos", 8},
        {"blue_size", 8},
        {"pages", 1},
        {"capabilities", 1}}},
      // A device that lands in a mode without a framebuffer layout: its
      // pixel fields stay 0.
      {"landed on PixelBltOnly",
       {1024, 768, BGR},
       0x80000000,
       {{"orig_video_isVGA", 0x70},
        {"lfb_width", 1280},
        {"lfb_height", 1024},
        {"lfb_base", 0x80000000},
        {"pages", 1},
        {"capabilities", 1}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    // Modes 0 and 1 are the same, so "mode=1" is a valid request that forces a SetMode call, and
    // mode 2 is the PixelBltOnly mode in which the device can land instead.
    FakeGop gop(fw(), {c.mode, c.mode, {1280, 1024, BLT}}, 0, c.framebuffer);
    // The fake reports success but switches to lands_on, not to the mode asked for. The record
    // must therefore follow the mode the device is really in: 1280x1024, with depth, line length
    // and size left at 0.
    gop.on_set_mode = [&](u32) {
      gop.switch_to(c.lands_on);
      return EFI_SUCCESS;
    };
    // Rows with lands_on 0 use an empty request, which keeps mode 0 and never reaches the SetMode
    // handler above.
    ASSERT_EQ(configure(c.lands_on ? "mode=1" : ""), EFI_SUCCESS);
    EXPECT_EQ(nonzero_fields(si_), c.want);
  }
}

TEST_P(Graphics, TheEdidOfTheChosenDevice) {
  std::vector<u8> block(256);
  // The first 128 bytes are 1 to 128, none of them zero and no two alike, so a missing, shifted or
  // partial copy shows.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<u8>(i + 1);
  const std::vector<u8> first128(block.begin(), block.begin() + 128);
  const std::vector<u8> zeros(128, 0);
  struct Edid {
    const efi_guid_t* protocol;
    size_t bytes;
    bool null_edid = false;
  };
  struct Case {
    const char* what;
    std::vector<Edid> edids;
    std::vector<u8> want;
  };
  // A block of 256 bytes is cut to its first 128, while one of 127 bytes is dropped whole and not
  // copied in part. The presence of an active EDID settles the choice of protocol, even when it is
  // empty.
  const std::vector<Case> cases = {
      {"an active EDID of 256 bytes",
       {{&EFI_EDID_ACTIVE_PROTOCOL_GUID, 256}},
       first128},
      {"an empty active EDID does not lead to the discovered one",
       {{&EFI_EDID_ACTIVE_PROTOCOL_GUID, 0},
        {&EFI_EDID_DISCOVERED_PROTOCOL_GUID, 128}},
       zeros},
      {"only a discovered EDID",
       {{&EFI_EDID_DISCOVERED_PROTOCOL_GUID, 128}},
       first128},
      {"an active EDID shorter than 128 bytes",
       {{&EFI_EDID_ACTIVE_PROTOCOL_GUID, 127}},
       zeros},
      {"an active EDID without a block",
       {{&EFI_EDID_ACTIVE_PROTOCOL_GUID, 128, true}},
       zeros},
      {"no EDID", {}, zeros},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    FakeGop gop(fw(), {BGR_800}, 0);
    for (const Edid& e : c.edids)
      gop.add_edid(*e.protocol,
                   std::vector<u8>(block.begin(), block.begin() + e.bytes),
                   e.null_edid);
    // The record starts out full of 0xee, so the rows that expect zeros pass only if the call
    // itself clears it.
    std::memset(&edid_, 0xee, sizeof edid_);
    // Passing no screen_info shows that the EDID is filled in independently of the framebuffer
    // description.
    ASSERT_EQ(configure_graphics_output(nullptr, &edid_), EFI_SUCCESS);
    EXPECT_EQ(std::vector<u8>(edid_.dummy, edid_.dummy + 128), c.want);
  }
  // Without records nothing is filled and nothing fails.
  EXPECT_EQ(configure_graphics_output(nullptr, nullptr), EFI_SUCCESS);
}

UEFI_FAKE_BOTH_WIDTHS(Graphics);

}  // namespace
