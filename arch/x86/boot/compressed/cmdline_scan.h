// The word scanners behind cmdline_find_option and cmdline_find_option_bool,
// written over a byte reader so that the same code serves a line reached
// through a pointer (the protected-mode stub) and one reached through a
// segment (the 16-bit setup). read(i) returns byte i of the line; it is
// called only for i < limit.
#pragma once

#include "hw/types.h"

namespace cmdline_scan {

// Bytes that may be read from a line starting at address: up to the address
// rounded down to 16 plus 0x10000.
inline constexpr u32 limit_for(u64 address) {
  return 0x10000u - static_cast<u32>(address & 15);
}

// NUL ends the line; any other byte at or below 0x20 separates words.
inline constexpr bool is_blank(u8 c) { return c != 0 && c <= 0x20; }

template <typename ReadByte>
int find_value(ReadByte read, u32 limit, const char* option, char* buffer,
               int bufsize) {
  enum { kWordStart, kWordCompare, kWordSkip, kCopyValue } state = kWordStart;
  const char* opt = option;
  int length = -1;  // -1 until a word matches
  char* out = buffer;

  for (u32 pos = 0; pos < limit; ++pos) {
    const u8 c = static_cast<u8>(read(pos));
    if (c == 0) break;
    switch (state) {
      case kWordStart:
        if (is_blank(c)) break;
        state = kWordCompare;
        opt = option;
        [[fallthrough]];
      case kWordCompare:
        if (c == '=' && *opt == '\0') {
          // Every match starts the copy over: the last one wins.
          length = 0;
          out = buffer;
          state = kCopyValue;
        } else if (is_blank(c)) {
          state = kWordStart;
        } else if (c != static_cast<u8>(*opt++)) {
          state = kWordSkip;
        }
        break;
      case kWordSkip:
        if (is_blank(c)) state = kWordStart;
        break;
      case kCopyValue:
        if (is_blank(c)) {
          state = kWordStart;
        } else {
          if (++length < bufsize) *out++ = static_cast<char>(c);
        }
        break;
    }
  }
  if (bufsize > 0) *out = '\0';
  return length;
}

template <typename ReadByte>
int find_flag(ReadByte read, u32 limit, const char* option) {
  enum { kWordStart, kWordCompare, kWordSkip } state = kWordStart;
  const char* opt = option;
  u32 word_start = 0;

  for (u32 pos = 0; pos < limit; ++pos) {
    const u8 c = static_cast<u8>(read(pos));
    switch (state) {
      case kWordStart:
        if (c == 0) return 0;
        if (is_blank(c)) break;
        state = kWordCompare;
        opt = option;
        word_start = pos + 1;
        [[fallthrough]];
      case kWordCompare:
        if (*opt == '\0') {
          if (c == 0 || is_blank(c)) return static_cast<int>(word_start);
          state = kWordSkip;
        } else if (c == 0) {
          return 0;
        } else if (is_blank(c)) {
          // A blank ends the word however far the comparison got.
          state = kWordStart;
        } else if (c != static_cast<u8>(*opt++)) {
          state = kWordSkip;
        }
        break;
      case kWordSkip:
        if (c == 0) return 0;
        if (is_blank(c)) state = kWordStart;
        break;
    }
  }
  // The line ran into the scan limit: a word cut there does not match.
  return 0;
}

}  // namespace cmdline_scan
