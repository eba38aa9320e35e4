// The stub's text output under boot services: everything goes to the
// firmware console (ConOut of the system table). A missing or failing
// ConOut is skipped: printing never stops the stub. Once the stub has begun
// to leave boot services (boot_services_exit_called), nothing is printed.
#pragma once

#include "efi/efi_types.h"
#include "hw/types.h"

// Threshold of stub_log: a levelled message prints only when its level is
// below it. 5 at start; the option parser sets 4 ("quiet") or 10
// ("efi=debug").
extern s32 stub_loglevel;

// OutputString of ConOut with NUL-terminated UTF-16 text; the firmware's
// status (EFI_UNSUPPORTED, without a call, when there is no ConOut).
efi_status_t console_write_utf16(const efi_char16_t* text);

// Writes NUL-terminated UTF-8 text: a line feed becomes carriage return and
// line feed, each byte that does not start a valid UTF-8 sequence is shown
// as the character of the same value, and the text goes out in chunks of at
// most 127 units.
void console_write_utf8(const char* text);

// The levelled printer. A format that begins with the byte 0x01 and a digit
// "0" to "7" has that level (and prints with "EFI stub: " in front);
// 0x01 and "c" marks an unlevelled continuation; both prefixes are
// stripped. Returns the formatted length, 0 when suppressed, and -1 when the
// message was longer than 255 bytes (it is then cut and followed by
// "[Message truncated]\n").
int stub_log(const char* fmt, ...);
