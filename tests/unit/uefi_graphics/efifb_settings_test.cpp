// The "video=efifb:" parser: forms, numbers, items that are skipped, and
// later items winning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graphics_output_setup.h"

namespace {

// Option strings go through parse_efifb_settings, which leaves its result in the global
// efifb_request, and a copy of that result is compared with a table of expected values. Request is
// that copy, with the equality and printing that EXPECT_EQ needs. Because the global outlives a
// call, it is cleared before each row and once more at the end.
struct Request {
  u32 kind, mode_or_width, height;
  s32 pixel_format;
  u8 depth;
  bool operator==(const Request&) const = default;
};
// The depth is widened to int because a u8 would be printed as a character.
std::ostream& operator<<(std::ostream& os, const Request& r) {
  return os << "{kind " << r.kind << ", " << r.mode_or_width << ", " << r.height
            << ", format " << r.pixel_format << ", depth " << int{r.depth}
            << "}";
}

// The global is cleared once, before the loop, and not between options, so that a later string
// works on what the earlier ones left behind.
Request parsed(const std::vector<const char*>& options) {
  efifb_request = {};
  for (const char* text : options) parse_efifb_settings(text);
  return {efifb_request.kind, efifb_request.mode_or_width, efifb_request.height,
          efifb_request.pixel_format, efifb_request.depth};
}

TEST(EfifbSettings, ItemsAndTheirFields) {
  struct Case {
    std::vector<const char*> options;
    Request want;
  };
  // Some numbers show the width of the field that takes them: 0x100000005 keeps its low 32 bits
  // and gives 5, and depth 288 keeps its low 8 bits and gives 32. A leading 0 means octal, so 010
  // is 8. A resolution without a format stores -1, which keeps it apart from rgb (0) and bgr (1).
  const std::vector<Case> cases = {
      {{"mode=0x10"}, {EFIFB_BY_MODE, 16, 0, 0, 0}},
      {{"mode=010"}, {EFIFB_BY_MODE, 8, 0, 0, 0}},
      {{"mode="}, {EFIFB_BY_MODE, 0, 0, 0, 0}},
      {{"mode=7"}, {EFIFB_BY_MODE, 7, 0, 0, 0}},
      {{"mode=0x100000005"}, {EFIFB_BY_MODE, 5, 0, 0, 0}},
      {{""}, {EFIFB_KEEP_MODE, 0, 0, 0, 0}},
      {{"1024x768"}, {EFIFB_BY_RESOLUTION, 1024, 768, -1, 0}},
      {{"1024x768-24"}, {EFIFB_BY_RESOLUTION, 1024, 768, -1, 24}},
      {{"1024x768-288"}, {EFIFB_BY_RESOLUTION, 1024, 768, -1, 32}},
      {{"1024x768-rgb"}, {EFIFB_BY_RESOLUTION, 1024, 768, 0, 0}},
      {{"800x600-bgr"}, {EFIFB_BY_RESOLUTION, 800, 600, 1, 0}},
      {{"auto"}, {EFIFB_LARGEST, 0, 0, 0, 0}},
      {{"list"}, {EFIFB_LIST, 0, 0, 0, 0}},
      // Items that do not parse completely change nothing.
      {{"mode=5x"}, {EFIFB_KEEP_MODE, 0, 0, 0, 0}},
      {{"1024x"}, {EFIFB_KEEP_MODE, 0, 0, 0, 0}},
      {{"1024x768-"}, {EFIFB_KEEP_MODE, 0, 0, 0, 0}},
      {{"1024x768-rgbx"}, {EFIFB_KEEP_MODE, 0, 0, 0, 0}},
      {{"1024x768-24z"}, {EFIFB_KEEP_MODE, 0, 0, 0, 0}},
      {{"autox"}, {EFIFB_KEEP_MODE, 0, 0, 0, 0}},
      {{"x768,listing,,mode"}, {EFIFB_KEEP_MODE, 0, 0, 0, 0}},
      // The last valid item decides; items only overwrite their fields.
      {{"auto,list"}, {EFIFB_LIST, 0, 0, 0, 0}},
      {{"list,mode=2"}, {EFIFB_BY_MODE, 2, 0, 0, 0}},
      {{"mode=2,bogus"}, {EFIFB_BY_MODE, 2, 0, 0, 0}},
      {{"1024x768-rgb,auto"}, {EFIFB_LARGEST, 1024, 768, 0, 0}},
      {{"mode=3,640x480-bgr,autox"}, {EFIFB_BY_RESOLUTION, 640, 480, 1, 0}},
      {{"1024x768-16,800x600"}, {EFIFB_BY_RESOLUTION, 800, 600, -1, 0}},
      // Later "video" options override earlier ones item by item.
      {{"auto", "mode=1"}, {EFIFB_BY_MODE, 1, 0, 0, 0}},
      {{"mode=1", "autox"}, {EFIFB_BY_MODE, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::string text;
    for (const char* o : c.options) text += std::string("[") + o + "]";
    EXPECT_EQ(parsed(c.options), c.want) << text;
  }
  efifb_request = {};
}

}  // namespace
