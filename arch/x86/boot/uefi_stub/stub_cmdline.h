// The stub's command line: the image's load options turned into the
// kernel command line (PE roads), the words that veto physical placement
// randomisation, and the stub's own options (every UEFI road).
#pragma once

#include "efi/efi_types.h"
#include "hw/types.h"
#include "load_option_unwrap.h"

// The longest command line, without its NUL.
inline constexpr u32 STUB_COMMAND_LINE_LIMIT = 2047;

// Measures the raw load options, unwraps an EFI_LOAD_OPTION record and
// converts the UTF-16 text into a new NUL-terminated UTF-8 line in pool
// memory (EfiLoaderData, never freed by the stub). The text ends at a NUL or
// line feed unit; a line over STUB_COMMAND_LINE_LIMIT bytes is cut before
// the last blank outside double quotes and an error says so. Null when the
// allocation fails.
EXTERN_C char* load_options_to_utf8_cmdline(void* loaded_image);

// "mem=", "memmap=", "hugepages=", in the order they are tried.
inline constexpr unsigned KASLR_VETO_WORDS = 3;
EXTERN_C const char kaslr_veto_options[KASLR_VETO_WORDS][11];
// The word the veto scan found, or null.
EXTERN_C const char* kaslr_veto_hit;

// The first word of kaslr_veto_options that begins any word of the line
// (after a blank or at its start, an opening double quote passed over),
// wherever it stands, also after "--"; also stored in kaslr_veto_hit. Null
// for no line or no such word. The whole line is read, once.
EXTERN_C const char* find_kaslr_veto_word(const char* cmdline);

// Parses the stub's options (the first STUB_COMMAND_LINE_LIMIT bytes of the
// line, up to a lone "--") into stub_option_state and stub_loglevel.
// EFI_SUCCESS, or the failed allocation's status.
EXTERN_C efi_status_t scan_stub_cmdline_options(const char* cmdline);
