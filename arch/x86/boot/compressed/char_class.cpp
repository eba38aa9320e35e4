/*
 * Builds a 256-entry table of class bits at compile time, so lookups need no set-up code at run
 * time. Each character code is tested against fixed ranges, the results are gathered in a
 * constexpr table, and macros copy that table element by element into the exported array.
 */
#include "char_class.h"

namespace {

constexpr bool in(unsigned c, unsigned lo, unsigned hi) {
  return c >= lo && c <= hi;
}

// Classes overlap: 0x41 gets upper and hex (0x41), 0x09 control and space (0x28), 0x20 space and
// hard space (0xa0). Codes 0x80 to 0x9f match no range and stay 0.
constexpr u8 class_of(unsigned c) {
  u8 k = 0;
  // The letter ranges leave out 0xd7 and 0xf7, the multiplication and division signs, which count
  // as punctuation below.
  if (in(c, 0x41, 0x5a) || in(c, 0xc0, 0xd6) || in(c, 0xd8, 0xde))
    k |= CHAR_UPPER;
  if (in(c, 0x61, 0x7a) || in(c, 0xdf, 0xf6) || in(c, 0xf8, 0xff))
    k |= CHAR_LOWER;
  if (in(c, 0x30, 0x39)) k |= CHAR_DIGIT;
  if (in(c, 0x00, 0x1f) || c == 0x7f) k |= CHAR_CONTROL;
  if (in(c, 0x21, 0x2f) || in(c, 0x3a, 0x40) || in(c, 0x5b, 0x60) ||
      in(c, 0x7b, 0x7e) || in(c, 0xa1, 0xbf) || c == 0xd7 || c == 0xf7)
    k |= CHAR_PUNCT;
  if (in(c, 0x09, 0x0d) || c == 0x20 || c == 0xa0) k |= CHAR_SPACE;
  if (in(c, 0x41, 0x46) || in(c, 0x61, 0x66)) k |= CHAR_HEX;
  if (c == 0x20 || c == 0xa0) k |= CHAR_HARD_SPACE;
  return k;
}

struct ClassTable {
  u8 bytes[256];
};

constexpr ClassTable build() {
  ClassTable t{};
  for (unsigned c = 0; c < 256; ++c) t.bytes[c] = class_of(c);
  return t;
}

constexpr ClassTable kTable = build();

}  // namespace

// Spelled out as an aggregate so it lands in read-only data with no
// run-time initialisation.
#define CC8(i)                                                       \
  kTable.bytes[i], kTable.bytes[i + 1], kTable.bytes[i + 2],         \
      kTable.bytes[i + 3], kTable.bytes[i + 4], kTable.bytes[i + 5], \
      kTable.bytes[i + 6], kTable.bytes[i + 7]
#define CC64(i)                                                           \
  CC8(i), CC8(i + 8), CC8(i + 16), CC8(i + 24), CC8(i + 32), CC8(i + 40), \
      CC8(i + 48), CC8(i + 56)
constinit const u8 char_class_table[256] = {CC64(0), CC64(64), CC64(128),
                                            CC64(192)};
#undef CC64
#undef CC8
