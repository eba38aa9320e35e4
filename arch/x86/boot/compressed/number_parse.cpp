#include "number_parse.h"

namespace {

constexpr char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Value of a hexadecimal digit, or 16 for anything else.
constexpr unsigned digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  const char l = lower(c);
  if (l >= 'a' && l <= 'f') return static_cast<unsigned>(l - 'a' + 10);
  return 16;
}

}  // namespace

u64 simple_strtoull(const char* cp, char** endp, unsigned int base) {
  if (base == 0) {
    if (cp[0] == '0') {
      if (lower(cp[1]) == 'x' && digit_value(cp[2]) < 16) {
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
  for (unsigned d; (d = digit_value(*cp)) < base; ++cp)
    value = value * base + d;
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
  if (shift) {
    value <<= shift;
    ++end;
  }
  if (retptr) *retptr = end;
  return value;
}
