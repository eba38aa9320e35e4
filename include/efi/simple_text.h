// The text console protocols (UEFI 2.10, sections 12.3 and 12.4).
#pragma once

#include "efi/efi_types.h"

// UEFI 2.10, section 12.4.
inline constexpr efi_guid_t EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID = {
    0x387477c2,
    0x69c7,
    0x11d2,
    {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// UEFI 2.10, section 12.3.
inline constexpr efi_guid_t EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID = {
    0x387477c1,
    0x69c7,
    0x11d2,
    {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// One key press. For a key without a character, such as an arrow key, unicode_char is 0 and
// scan_code tells which key it was.
struct efi_input_key_t {
  u16 scan_code;
  efi_char16_t unicode_char;
};
static_assert(sizeof(efi_input_key_t) == 4);

namespace efi_sig {
using OutputString = efi_status_t(void* self, const efi_char16_t* text);
using ReadKeyStroke = efi_status_t(void* self, efi_input_key_t* key);
}  // namespace efi_sig

template <class W>
struct efi_simple_text_output_protocol {
  efi_fn<W, efi_unused_sig> Reset;
  // The text must end with a zero unit, as no length is passed; a new line needs both a carriage
  // return and a line feed.
  efi_fn<W, efi_sig::OutputString> OutputString;
  efi_fn<W, efi_unused_sig> TestString;
  efi_fn<W, efi_unused_sig> QueryMode;
  efi_fn<W, efi_unused_sig> SetMode;
  efi_fn<W, efi_unused_sig> SetAttribute;
  efi_fn<W, efi_unused_sig> ClearScreen;
  efi_fn<W, efi_unused_sig> SetCursorPosition;
  efi_fn<W, efi_unused_sig> EnableCursor;
  efi_ptr<W, void> Mode;
};
static_assert(__builtin_offsetof(efi_simple_text_output_protocol<efi_w64>,
                                 OutputString) == 8);
static_assert(__builtin_offsetof(efi_simple_text_output_protocol<efi_w32>,
                                 OutputString) == 4);

template <class W>
struct efi_simple_text_input_protocol {
  efi_fn<W, efi_unused_sig> Reset;
  // Does not wait: without a pending key it returns a not-ready status at once, so a caller polls
  // it or waits on WaitForKey.
  efi_fn<W, efi_sig::ReadKeyStroke> ReadKeyStroke;
  // An event handle rather than a function, hence efi_ptr; it comes after two entries, at 2 * 8 =
  // 16 or 2 * 4 = 8.
  efi_ptr<W, void> WaitForKey;
};
static_assert(__builtin_offsetof(efi_simple_text_input_protocol<efi_w64>,
                                 WaitForKey) == 16);
static_assert(__builtin_offsetof(efi_simple_text_input_protocol<efi_w32>,
                                 WaitForKey) == 8);
