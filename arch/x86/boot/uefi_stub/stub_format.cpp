#include "stub_format.h"

#include "efi/efi_types.h"

namespace {

enum flag : u32 {
  LEFT = 1u << 0,     // "-"
  PLUS = 1u << 1,     // "+"
  SPACE = 1u << 2,    // " "
  SPECIAL = 1u << 3,  // "#"
  ZEROPAD = 1u << 4,  // "0"
  // Derived marks.
  SIGNED = 1u << 5,
  SMALL = 1u << 6,  // lower-case hexadecimal ("x", "p")
  WIDE = 1u << 7,   // UTF-16 source ("ls", "lc")
};

enum class length : u8 { none, hh, h, l, ll };

// The output position runs on past `size`, so that it ends as the length of
// the complete output.
struct sink {
  char* buf;
  size_t size;
  size_t pos;

  void byte(char c) {
    if (pos < size) buf[pos] = c;
    ++pos;
  }
  void repeat(char c, s64 count) {
    for (; count > 0; --count) byte(c);
  }
  // A UTF-8 character of 2 to 4 bytes is stored only when all of it lies
  // below the terminator's last possible place; otherwise its first position
  // gets a 0 and the rest is skipped, so the text ends on a character.
  void utf8(const u8* bytes, unsigned count) {
    if (count == 1) {
      byte(static_cast<char>(bytes[0]));
      return;
    }
    if (pos + count < size) {
      for (unsigned i = 0; i < count; ++i) buf[pos + i] = bytes[i];
    } else if (pos < size) {
      buf[pos] = 0;
    }
    pos += count;
  }
};

// At a digit: all following digits as an int (wrapping in 32 bits). At "*":
// the next int argument. Otherwise 0, without advancing.
int read_width_or_precision(const char** fmt, va_list* args) {
  const char* p = *fmt;
  if (*p == '*') {
    *fmt = p + 1;
    return va_arg(*args, int);
  }
  u32 value = 0;
  while (*p >= '0' && *p <= '9')
    value = value * 10 + static_cast<u32>(*p++ - '0');
  *fmt = p;
  return static_cast<int>(value);
}

// Writes a value below 10000 as exactly four digits before `end`.
void emit_four_digits(char* end, u32 value) {
  for (int i = 0; i < 4; ++i) {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// Writes value mod 10000 as four digits before `end`; returns value / 10000.
u32 split_base10000(char* end, u32 value) {
  emit_four_digits(end, value % 10000);
  return value / 10000;
}

// The decimal digits of `value` before `end`, without leading zeros; returns
// their count. The 64-bit value is taken apart into 16-bit parts and summed
// into base-10000 groups with 32-bit arithmetic only: the multipliers are
// the base-10000 digits of 2^16 (6, 5536), 2^32 (42, 9496, 7296) and 2^48
// (281, 4749, 7671, 656).
unsigned decimal_digits(char* end, u64 value) {
  const u32 d0 = value & 0xffff, d1 = (value >> 16) & 0xffff,
            d2 = (value >> 32) & 0xffff, d3 = value >> 48;
  u32 carry = split_base10000(end, d0 + 5536 * d1 + 7296 * d2 + 656 * d3);
  carry = split_base10000(end - 4, carry + 6 * d1 + 9496 * d2 + 7671 * d3);
  carry = split_base10000(end - 8, carry + 42 * d2 + 4749 * d3);
  carry = split_base10000(end - 12, carry + 281 * d3);
  emit_four_digits(end - 16, carry);
  unsigned count = 20;
  while (count > 0 && end[-static_cast<int>(count)] == '0') --count;
  return count;
}

unsigned shifted_digits(char* end, u64 value, unsigned shift, bool small) {
  static const char table[] = "0123456789ABCDEF";
  const u64 mask = (1u << shift) - 1;
  unsigned count = 0;
  for (; value; value >>= shift) {
    char c = table[value & mask];
    if (small) c = static_cast<char>(c | 0x20);
    *--end = c;
    ++count;
  }
  return count;
}

void print_number(sink& out, u64 value, char conv, u32 flags, int width,
                  int precision) {
  char sign = 0;
  if (flags & SIGNED) {
    const s64 v = static_cast<s64>(value);
    if (v < 0) {
      sign = '-';
      value = 0 - value;
    } else if (flags & PLUS) {
      sign = '+';
    } else if (flags & SPACE) {
      sign = ' ';
    }
  }
  s64 field = width;
  if (sign) --field;

  char scratch[24];
  char* const end = scratch + sizeof scratch;
  unsigned ndigits = 0;
  if (value) {
    if (conv == 'o')
      ndigits = shifted_digits(end, value, 3, false);
    else if (conv == 'x' || conv == 'X' || conv == 'p')
      ndigits = shifted_digits(end, value, 4, flags & SMALL);
    else
      ndigits = decimal_digits(end, value);
  }

  s64 positions = precision >= 0 ? precision : (conv == 'p' ? 16 : 1);
  if (positions < ndigits) positions = ndigits;

  const char* prefix = "";
  if (flags & SPECIAL) {
    if (conv == 'o') {
      if (positions == ndigits) ++positions;
    } else if (conv != 'd' && conv != 'i' && conv != 'u' && positions >= 1) {
      prefix = conv == 'X' ? "0X" : "0x";
      field -= 2;
    }
  }
  if ((flags & ZEROPAD) && positions < field) positions = field;

  const s64 blanks = field - positions;
  if (!(flags & LEFT)) out.repeat(' ', blanks);
  if (sign) out.byte(sign);
  for (; *prefix; ++prefix) out.byte(*prefix);
  out.repeat('0', positions - ndigits);
  for (unsigned i = ndigits; i > 0; --i) out.byte(end[-static_cast<int>(i)]);
  if (flags & LEFT) out.repeat(' ', blanks);
}

bool high_surrogate(u32 unit) { return unit >= 0xd800 && unit <= 0xdbff; }
bool low_surrogate(u32 unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

// One character of UTF-16 text: its code point (U+FFFD for an unpaired
// surrogate), its UTF-8 length and the units it takes.
struct utf16_char {
  u32 code_point;
  unsigned bytes;
  unsigned units;
};

utf16_char next_utf16(const efi_char16_t* text) {
  const u32 unit = text[0];
  if (unit < 0x80) return {unit, 1, 1};
  if (unit < 0x800) return {unit, 2, 1};
  if (high_surrogate(unit) && low_surrogate(text[1]))
    return {0x10000 + ((unit - 0xd800) << 10) + (text[1] - 0xdc00u), 4, 2};
  if (high_surrogate(unit) || low_surrogate(unit)) return {0xfffd, 3, 1};
  return {unit, 3, 1};
}

// UTF-8 bytes of the UTF-16 text that fit into `limit` bytes (no limit when
// negative), by the rules of "%ls". With a limit, no unit is read once the
// limit is reached: the text need not be terminated after the part the
// limit covers (load options, for one, may end without a NUL).
s64 measure_utf16(const efi_char16_t* text, s64 limit) {
  s64 total = 0;
  while ((limit < 0 || total < limit) && *text) {
    const s64 left = limit < 0 ? 4 : limit - total;
    if (limit >= 0 && high_surrogate(*text) && left == 3) break;
    const utf16_char c = next_utf16(text);
    if (limit >= 0 && c.bytes > left) break;
    total += c.bytes;
    text += c.units;
  }
  return total;
}

void put_utf16(sink& out, const efi_char16_t* text, s64 bytes) {
  while (bytes > 0) {
    const utf16_char c = next_utf16(text);
    u8 enc[4];
    const u32 cp = c.code_point;
    switch (c.bytes) {
      case 1:
        enc[0] = static_cast<u8>(cp);
        break;
      case 2:
        enc[0] = static_cast<u8>(0xc0 | (cp >> 6));
        enc[1] = static_cast<u8>(0x80 | (cp & 0x3f));
        break;
      case 3:
        enc[0] = static_cast<u8>(0xe0 | (cp >> 12));
        enc[1] = static_cast<u8>(0x80 | ((cp >> 6) & 0x3f));
        enc[2] = static_cast<u8>(0x80 | (cp & 0x3f));
        break;
      default:
        enc[0] = static_cast<u8>(0xf0 | (cp >> 18));
        enc[1] = static_cast<u8>(0x80 | ((cp >> 12) & 0x3f));
        enc[2] = static_cast<u8>(0x80 | ((cp >> 6) & 0x3f));
        enc[3] = static_cast<u8>(0x80 | (cp & 0x3f));
        break;
    }
    out.utf8(enc, c.bytes);
    bytes -= c.bytes;
    text += c.units;
  }
}

void print_text(sink& out, const void* text, u32 flags, int width,
                int precision) {
  static const char null_text[] = "(null)";
  s64 len;
  const bool wide = (flags & WIDE) && text;
  if (!text) {
    text = precision < 0 || precision >= 6 ? null_text : "";
    len = precision < 0 || precision >= 6 ? 6 : 0;
  } else if (wide) {
    len = measure_utf16(static_cast<const efi_char16_t*>(text), precision);
  } else {
    const char* s = static_cast<const char*>(text);
    for (len = 0; (precision < 0 || len < precision) && s[len]; ++len) {
    }
  }
  if (!(flags & LEFT)) out.repeat(' ', width - len);
  if (wide) {
    put_utf16(out, static_cast<const efi_char16_t*>(text), len);
  } else {
    const char* s = static_cast<const char*>(text);
    for (s64 i = 0; i < len; ++i) out.byte(s[i]);
  }
  if (flags & LEFT) out.repeat(' ', width - len);
}

bool is_conversion(char c) {
  switch (c) {
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X':
    case 'p':
    case 'c':
    case 's':
      return true;
    default:
      return false;
  }
}

}  // namespace

int STUB_VSNPRINTF_SYMBOL(char* buf, size_t size, const char* fmt,
                          va_list caller_args) {
  va_list args;
  va_copy(args, caller_args);
  sink out{buf, size, 0};

  while (*fmt) {
    if (*fmt != '%') {
      out.byte(*fmt++);
      continue;
    }
    if (fmt[1] == '%') {
      out.byte('%');
      fmt += 2;
      continue;
    }
    ++fmt;

    u32 flags = 0;
    for (;; ++fmt) {
      if (*fmt == '-')
        flags |= LEFT;
      else if (*fmt == '+')
        flags |= PLUS;
      else if (*fmt == ' ')
        flags |= SPACE;
      else if (*fmt == '#')
        flags |= SPECIAL;
      else if (*fmt == '0')
        flags |= ZEROPAD;
      else
        break;
    }

    // Only a "*" width can ask for left-justification; digits that wrap
    // negative leave a width that pads nothing.
    const bool star_width = *fmt == '*';
    int width = read_width_or_precision(&fmt, &args);
    if (width < 0 && star_width) {
      flags |= LEFT;
      width = static_cast<int>(0u - static_cast<u32>(width));
      if (width < 0) width = 0;
    }
    int precision = -1;
    if (*fmt == '.') {
      ++fmt;
      precision = read_width_or_precision(&fmt, &args);
      if (precision < 0) precision = -1;
    }

    length len = length::none;
    if (*fmt == 'h') {
      len = fmt[1] == 'h' ? length::hh : length::h;
      fmt += len == length::hh ? 2 : 1;
    } else if (*fmt == 'l') {
      len = fmt[1] == 'l' ? length::ll : length::l;
      fmt += len == length::ll ? 2 : 1;
    }

    const char conv = *fmt;
    if (!is_conversion(conv)) break;
    ++fmt;

    if (flags & LEFT) flags &= ~ZEROPAD;
    if (precision >= 0) flags &= ~ZEROPAD;
    if (conv == 'c' || conv == 's') flags &= LEFT;
    if (conv == 'd' || conv == 'i' || conv == 'u') flags &= ~SPECIAL;

    if (conv == 'c') {
      const int value = va_arg(args, int);
      if (len == length::l) {
        const efi_char16_t unit[2] = {static_cast<efi_char16_t>(value), 0};
        print_text(out, unit, flags | WIDE, width, -1);
      } else {
        const char c = static_cast<char>(value);
        if (!(flags & LEFT)) out.repeat(' ', s64{width} - 1);
        out.byte(c);
        if (flags & LEFT) out.repeat(' ', s64{width} - 1);
      }
      continue;
    }
    if (conv == 's') {
      const void* text = va_arg(args, const void*);
      print_text(out, text, len == length::l ? flags | WIDE : flags, width,
                 precision);
      continue;
    }

    u64 value;
    if (conv == 'p') {
      value = reinterpret_cast<uintptr_t>(va_arg(args, void*));
      flags |= SMALL;
    } else if (conv == 'd' || conv == 'i') {
      flags |= SIGNED;
      if (len == length::l || len == length::ll)
        value = static_cast<u64>(va_arg(args, long long));
      else if (len == length::h)
        value = static_cast<u64>(
            static_cast<s64>(static_cast<s16>(va_arg(args, int))));
      else if (len == length::hh)
        value = static_cast<u64>(
            static_cast<s64>(static_cast<s8>(va_arg(args, int))));
      else
        value = static_cast<u64>(static_cast<s64>(va_arg(args, int)));
    } else {
      if (conv == 'x') flags |= SMALL;
      if (len == length::l || len == length::ll)
        value = va_arg(args, unsigned long long);
      else if (len == length::h)
        value = static_cast<u16>(va_arg(args, unsigned int));
      else if (len == length::hh)
        value = static_cast<u8>(va_arg(args, unsigned int));
      else
        value = va_arg(args, unsigned int);
    }
    print_number(out, value, conv, flags, width, precision);
  }

  if (size) buf[out.pos < size ? out.pos : size - 1] = 0;
  va_end(args);
  return static_cast<int>(out.pos);
}

int STUB_SNPRINTF_SYMBOL(char* buf, size_t size, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int length = STUB_VSNPRINTF_SYMBOL(buf, size, fmt, args);
  va_end(args);
  return length;
}
