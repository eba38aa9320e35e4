// The "video=efifb:" request: its items, parsed from left to right.
#include "graphics_output_setup.h"
#include "number_parse.h"

// Initialised data, so it reads as "keep the current mode" on every road.
__attribute__((section(".data"))) efifb_request_t efifb_request = {};

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool item_ends(const char* p) { return *p == ',' || *p == '\0'; }

// Each parser reads one whole item at *p and, when it matches up to a comma
// or the end, writes its fields and moves *p to that comma or end.

bool parse_mode_number(const char** p) {
  if (!has_prefix(*p, "mode=")) return false;
  char* end = nullptr;
  const u64 mode = simple_strtoull(*p + 5, &end, 0);
  if (!item_ends(end)) return false;
  efifb_request.kind = EFIFB_BY_MODE;
  efifb_request.mode_or_width = static_cast<u32>(mode);
  *p = end;
  return true;
}

bool parse_resolution(const char** p) {
  if (!is_digit(**p)) return false;
  char* at = nullptr;
  const u64 width = simple_strtoull(*p, &at, 10);
  if (*at != 'x' || !is_digit(at[1])) return false;
  const u64 height = simple_strtoull(at + 1, &at, 10);
  s32 format = -1;
  u64 depth = 0;
  if (*at == '-') {
    ++at;
    if (has_prefix(at, "rgb")) {
      format = 0;
      at += 3;
    } else if (has_prefix(at, "bgr")) {
      format = 1;
      at += 3;
    } else if (is_digit(*at)) {
      depth = simple_strtoull(at, &at, 10);
    } else {
      return false;
    }
  }
  if (!item_ends(at)) return false;
  efifb_request.kind = EFIFB_BY_RESOLUTION;
  efifb_request.mode_or_width = static_cast<u32>(width);
  efifb_request.height = static_cast<u32>(height);
  efifb_request.pixel_format = format;
  efifb_request.depth = static_cast<u8>(depth);
  *p = at;
  return true;
}

bool parse_word(const char** p, const char* word, efifb_request_kind kind) {
  if (!has_prefix(*p, word)) return false;
  const char* at = *p;
  while (*word) ++at, ++word;
  if (!item_ends(at)) return false;
  efifb_request.kind = kind;
  *p = at;
  return true;
}

}  // namespace

bool has_prefix(const char* s, const char* prefix) {
  for (; *prefix; ++s, ++prefix)
    if (*s != *prefix) return false;
  return true;
}

void parse_efifb_settings(const char* text) {
  const char* p = text;
  while (*p) {
    if (!parse_mode_number(&p) && !parse_resolution(&p) &&
        !parse_word(&p, "auto", EFIFB_LARGEST) &&
        !parse_word(&p, "list", EFIFB_LIST)) {
      while (!item_ends(p)) ++p;
    }
    if (*p == ',') ++p;
  }
}
