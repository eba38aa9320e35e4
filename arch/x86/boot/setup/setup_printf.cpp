/*
 * Formats text for the setup with its own printf family. vsnprintf walks the format, gathers
 * flags, width, precision and qualifier, and hands integers to number(), which lays out padding,
 * sign, prefix and digits. All output goes through a Sink, which goes on counting after the buffer
 * is full, so the return value is the length of the whole text, even when less was stored.
 * setup_printf formats into a stack buffer and passes it to puts, so a long message is cut there.
 */
#include "setup.h"
#include "setup_string.h"

namespace setup16 {

namespace {

enum : u8 {
  kZeroPad = 1,
  kSigned = 2,
  kPlus = 4,
  kSpace = 8,
  kLeft = 16,
  kSpecial = 32,  // '#': 0 or 0x prefix
  kUpper = 64,
};

// Output with a bound: characters past size - 1 are counted, not stored.
struct Sink {
  char* buffer;
  unsigned size;
  unsigned count;
  void put(char c) {
    // Adding to count, not subtracting from size, keeps a size of 0 from wrapping round to a huge
    // bound.
    if (count + 1 < size) buffer[count] = c;
    ++count;
  }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Leaves the caller's pointer on the first character that is not a digit, where parsing goes on.
int skip_atoi(const char** s) {
  int i = 0;
  while (is_digit(**s)) i = i * 10 + (*((*s)++) - '0');
  return i;
}

// Sign, prefix and digits are taken off width first, and what remains is padding. "%+05d" of 42:
// the sign leaves 4, two digits leave 2, so the output is +, 00, 42. A width of -1 (none given)
// pads nothing.
void number(Sink& out, unsigned long num, unsigned base, int width,
            int precision, u8 flags) {
  const char* digits =
      (flags & kUpper) ? "0123456789ABCDEF" : "0123456789abcdef";
  if (flags & kLeft) flags &= static_cast<u8>(~kZeroPad);
  const char pad = (flags & kZeroPad) ? '0' : ' ';
  char sign = 0;
  if (flags & kSigned) {
    if (static_cast<long>(num) < 0) {
      sign = '-';
      // Negating as unsigned also holds for the lowest long, whose positive value no long can
      // store.
      num = 0ul - num;
    } else if (flags & kPlus) {
      sign = '+';
    } else if (flags & kSpace) {
      sign = ' ';
    }
    if (sign) --width;
  }
  const bool special = (flags & kSpecial) && (base == 16 || base == 8);
  const bool hex_prefix = special && base == 16 && num != 0;
  // Digits are gathered lowest first and printed backwards. Base 8 needs the most room: 22 digits
  // for a 64-bit value.
  char tmp[24];
  int n = 0;
  // An explicit precision of 0 prints no digits for the value 0.
  if (num == 0 && precision != 0) tmp[n++] = '0';
  while (num != 0) {
    tmp[n++] = digits[num % base];
    num /= base;
  }
  // '#' with octal asks for a leading 0 only when there is none.
  const bool octal_zero =
      special && base == 8 && precision <= n && !(n > 0 && tmp[n - 1] == '0');
  // From here precision is the number of digits to print, never below n. "%#o" of 8 has the digits
  // 10, so precision becomes 2, then 3 for the extra zero: 010.
  if (precision < n) precision = n;
  if (octal_zero) ++precision;
  width -= precision;
  if (hex_prefix) width -= 2;
  if (!(flags & (kZeroPad | kLeft)))
    while (width-- > 0) out.put(' ');
  if (sign) out.put(sign);
  if (hex_prefix) {
    out.put('0');
    out.put((flags & kUpper) ? 'X' : 'x');
  }
  if (!(flags & kLeft))
    while (width-- > 0) out.put(pad);
  while (n < precision--) out.put('0');
  while (n-- > 0) out.put(tmp[n]);
  while (width-- > 0) out.put(' ');
}

}  // namespace

int vsnprintf(char* buffer, unsigned size, const char* fmt, va_list args) {
  Sink out{buffer, size, 0};
  for (; *fmt; ++fmt) {
    if (*fmt != '%') {
      out.put(*fmt);
      continue;
    }
    u8 flags = 0;
    for (;;) {
      // Stepping first skips the '%', and the break leaves fmt on the first character after the
      // flags.
      const char f = *++fmt;
      if (f == '-')
        flags |= kLeft;
      else if (f == '+')
        flags |= kPlus;
      else if (f == ' ')
        flags |= kSpace;
      else if (f == '#')
        flags |= kSpecial;
      else if (f == '0')
        flags |= kZeroPad;
      else
        break;
    }
    int width = -1;
    if (is_digit(*fmt)) {
      width = skip_atoi(&fmt);
    } else if (*fmt == '*') {
      ++fmt;
      width = va_arg(args, int);
      // A negative width from '*' means left-justify in its absolute value.
      if (width < 0) {
        width = -width;
        flags |= kLeft;
      }
    }
    int precision = -1;
    if (*fmt == '.') {
      ++fmt;
      if (is_digit(*fmt)) {
        precision = skip_atoi(&fmt);
      } else if (*fmt == '*') {
        ++fmt;
        precision = va_arg(args, int);
      } else {
        precision = 0;
      }
      if (precision < 0) precision = -1;
    }
    char qualifier = 0;
    if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L') qualifier = *fmt++;

    unsigned base = 10;
    switch (*fmt) {
      case 'c':
        // The decrement comes first to leave a column for the character: "%3c" pads with two
        // spaces.
        if (!(flags & kLeft))
          while (--width > 0) out.put(' ');
        out.put(static_cast<char>(va_arg(args, int)));
        while (--width > 0) out.put(' ');
        continue;
      case 's': {
        const char* s = va_arg(args, const char*);
        if (!s) s = "(null)";
        int len = 0;
        while (s[len] && (precision < 0 || len < precision)) ++len;
        if (!(flags & kLeft))
          while (len < width--) out.put(' ');
        for (int i = 0; i < len; ++i) out.put(s[i]);
        while (len < width--) out.put(' ');
        continue;
      }
      case 'p':
        number(out, reinterpret_cast<unsigned long>(va_arg(args, void*)), 16,
               width, precision, flags | kSpecial);
        continue;
      case 'n':
        if (qualifier == 'l' || qualifier == 'L')
          *va_arg(args, long*) = static_cast<long>(out.count);
        else
          *va_arg(args, int*) = static_cast<int>(out.count);
        continue;
      case '%':
        out.put('%');
        continue;
      case 'o':
        base = 8;
        break;
      case 'X':
        flags |= kUpper;
        [[fallthrough]];
      case 'x':
        base = 16;
        break;
      case 'd':
      case 'i':
        flags |= kSigned;
        break;
      case 'u':
        break;
      default:
        // An unknown conversion is printed as it stands.
        out.put('%');
        // A '%' at the end of the format steps back, so that the loop's ++fmt lands on the
        // terminator and not past it.
        if (*fmt)
          out.put(*fmt);
        else
          --fmt;
        continue;
    }
    // A given precision overrides the '0' flag: "%05.3d" of 7 is two spaces and 007.
    if (precision >= 0) flags &= static_cast<u8>(~kZeroPad);
    unsigned long num;
    if (qualifier == 'l' || qualifier == 'L') {
      num = va_arg(args, unsigned long);
      if (flags & kSigned)
        num = static_cast<unsigned long>(static_cast<long>(num));
    } else if (qualifier == 'h') {
      // A short arrives promoted to int, so it is narrowed again: 0xffff prints as -1 with "%hd"
      // and as 65535 with "%hu".
      const unsigned v = va_arg(args, unsigned);
      num = (flags & kSigned) ? static_cast<unsigned long>(
                                    static_cast<long>(static_cast<short>(v)))
                              : static_cast<unsigned short>(v);
    } else {
      const unsigned v = va_arg(args, unsigned);
      num = (flags & kSigned) ? static_cast<unsigned long>(
                                    static_cast<long>(static_cast<int>(v)))
                              : v;
    }
    number(out, num, base, width, precision, flags);
  }
  // The terminator follows the text or, when it was cut, takes the last byte; a size of 0 writes
  // nothing.
  if (size > 0) buffer[out.count < size ? out.count : size - 1] = '\0';
  return static_cast<int>(out.count);
}

int vsprintf(char* buffer, const char* fmt, va_list args) {
  // The caller's buffer is taken to be large enough, as sprintf's contract
  // has it.
  return vsnprintf(buffer, 0xffffu, fmt, args);
}

int sprintf(char* buffer, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int n = vsprintf(buffer, fmt, args);
  va_end(args);
  return n;
}

int setup_printf(const char* fmt, ...) {
  char buffer[SETUP_PRINTF_BUFFER];
  va_list args;
  va_start(args, fmt);
  const int n = vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  puts(buffer);
  return n;
}

}  // namespace setup16
