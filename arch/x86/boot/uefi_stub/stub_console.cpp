#include "stub_console.h"

#include <stdarg.h>

#include "firmware_call.h"
#include "firmware_services.h"
#include "stub_format.h"

s32 stub_loglevel = 5;

namespace {

// Room for a message of 255 bytes and its terminator.
constexpr size_t MESSAGE_BUFFER = 256;
// 127 units of text and a NUL unit.
constexpr unsigned CHUNK_UNITS = 128;
// A chunk is written once more than this many units are pending; a
// character adds at most two, so a chunk never overflows and never splits a
// surrogate pair or a carriage return from its line feed.
constexpr unsigned CHUNK_FLUSH_ABOVE = 125;

// Leading 1-bits of a byte.
unsigned leading_ones(u8 byte) {
  unsigned n = 0;
  while (n < 8 && (byte & (0x80u >> n))) ++n;
  return n;
}

// The code point of a valid 2- to 4-byte sequence at s, or -1.
s32 decode_utf8(const u8* s, unsigned length) {
  u32 cp = s[0] & ((1u << (7 - length)) - 1);
  for (unsigned i = 1; i < length; ++i) {
    if (s[i] < 0x80 || s[i] > 0xbf) return -1;
    cp = (cp << 6) | (s[i] & 0x3f);
  }
  static const u32 shortest[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < shortest[length] || cp > 0x10ffff) return -1;
  if (cp >= 0xd800 && cp <= 0xdfff) return -1;
  return static_cast<s32>(cp);
}

int level_of(const char* fmt) {
  if (fmt[0] == '\x01' && fmt[1] >= '0' && fmt[1] <= '7') return fmt[1] - '0';
  return -1;
}

}  // namespace

efi_status_t console_write_utf16(const efi_char16_t* text) {
  // The console is the firmware's: gone once the stub leaves boot services.
  if (boot_services_exit_called) return EFI_UNSUPPORTED;
  return efi_con_out_output_string(text);
}

void console_write_utf8(const char* text) {
  const u8* s = reinterpret_cast<const u8*>(text);
  if (!*s) return;
  efi_char16_t chunk[CHUNK_UNITS];
  unsigned pending = 0;
  while (*s) {
    const unsigned n = leading_ones(*s);
    s32 cp = -1;
    if (*s == '\n') {
      chunk[pending++] = u'\r';
      chunk[pending++] = u'\n';
      ++s;
    } else if (n >= 2 && n <= 4 && (cp = decode_utf8(s, n)) >= 0) {
      if (cp > 0xffff) {
        chunk[pending++] = static_cast<efi_char16_t>(
            0xd800 + ((static_cast<u32>(cp) - 0x10000) >> 10));
        chunk[pending++] =
            static_cast<efi_char16_t>(0xdc00 + (static_cast<u32>(cp) & 0x3ff));
      } else {
        chunk[pending++] = static_cast<efi_char16_t>(cp);
      }
      s += n;
    } else {
      chunk[pending++] = *s++;
    }
    if (!*s || pending > CHUNK_FLUSH_ABOVE) {
      chunk[pending] = 0;
      console_write_utf16(chunk);
      pending = 0;
    }
  }
}

int stub_log(const char* fmt, ...) {
  const int level = level_of(fmt);
  if (stub_loglevel <= level || boot_services_exit_called) return 0;
  if (level != -1) console_write_utf8("EFI stub: ");
  const char* text = fmt;
  if (text[0] == '\x01' && (level != -1 || text[1] == 'c')) text += 2;

  char message[MESSAGE_BUFFER];
  va_list args;
  va_start(args, fmt);
  const int length = vsnprintf(message, sizeof message, text, args);
  va_end(args);
  console_write_utf8(message);
  if (length > static_cast<int>(MESSAGE_BUFFER - 1)) {
    console_write_utf8("[Message truncated]\n");
    return -1;
  }
  return length;
}
