/*
 * Converts digit text to 64-bit values. simple_strtoll and memparse both rely on simple_strtoull
 * and on the end pointer it leaves behind, which is where memparse looks for its suffix.
 */
#include "number_parse.h"

namespace {

constexpr char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool is_hex_digit(char c) {
  const char l = lower(c);
  return (c >= '0' && c <= '9') || (l >= 'a' && l <= 'f');
}

// Value of a hexadecimal digit (0-15).
constexpr unsigned digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  return static_cast<unsigned>(lower(c) - 'a' + 10);
}

}  // namespace

u64 simple_strtoull(const char* cp, char** endp, unsigned int base) {
  if (base == 0) {
    if (cp[0] == '0') {
      // The digit test keeps a bare "0x" out of base 16: it parses as 0 and stops at the x.
      if (lower(cp[1]) == 'x' && is_hex_digit(cp[2])) {
        base = 16;
        cp += 2;
      } else {
        base = 8;  // the 0 is parsed as a digit
      }
    } else {
      base = 10;
    }
  } else if (base == 16 && cp[0] == '0' && lower(cp[1]) == 'x') {
    cp += 2;
  }

  u64 value = 0;
  // Only hexadecimal digits count, whatever the base.
  for (; is_hex_digit(*cp) && digit_value(*cp) < base; ++cp)
    value = value * base + digit_value(*cp);
  if (endp) *endp = const_cast<char*>(cp);
  return value;
}

s64 simple_strtoll(const char* cp, char** endp, unsigned int base) {
  if (*cp == '-')
    return static_cast<s64>(0 - simple_strtoull(cp + 1, endp, base));
  return static_cast<s64>(simple_strtoull(cp, endp, base));
}

u64 memparse(const char* ptr, char** retptr) {
  char* end;
  // Base 0 lets the text choose its base, and in hexadecimal E is a digit: 0x1E is 30, not 1 with
  // a suffix.
  u64 value = simple_strtoull(ptr, &end, 0);
  unsigned shift = 0;
  switch (*end) {
    case 'K':
    case 'k':
      shift = 10;
      break;
    case 'M':
    case 'm':
      shift = 20;
      break;
    case 'G':
    case 'g':
      shift = 30;
      break;
    case 'T':
    case 't':
      shift = 40;
      break;
    case 'P':
    case 'p':
      shift = 50;
      break;
    case 'E':
    case 'e':
      shift = 60;
      break;
    default:
      break;
  }
  // 64K becomes 64 << 10 = 65536 and the end moves past the K; without a suffix it stays after the
  // digits.
  if (shift) {
    value <<= shift;
    ++end;
  }
  if (retptr) *retptr = end;
  return value;
}
