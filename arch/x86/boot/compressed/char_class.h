// Character classes of the ISO/IEC 8859-1 character set, one class byte per
// character code, for the command-line token helpers and option parsers.
#pragma once

#include "hw/types.h"

enum char_class_bits : u8 {
  CHAR_UPPER = 0x01,
  CHAR_LOWER = 0x02,
  CHAR_DIGIT = 0x04,
  CHAR_CONTROL = 0x08,
  CHAR_PUNCT = 0x10,
  CHAR_SPACE = 0x20,  // white space: 0x09-0x0d, 0x20, 0xa0
  CHAR_HEX = 0x40,    // A-F, a-f
  CHAR_HARD_SPACE = 0x80,
};

EXTERN_C const u8 char_class_table[256];

inline bool char_is_space(char c) {
  return (char_class_table[static_cast<u8>(c)] & CHAR_SPACE) != 0;
}
