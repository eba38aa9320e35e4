// Read-only access to the kernel command line: its address from the active
// boot_params record and the two word scanners that look for one option in
// place.
//
// A word scanner stops at the line's NUL or, at the latest, at the command
// line address rounded down to 16 plus 0x10000 (the byte there is never
// read). Words are separated by blanks: any byte from 0x01 to 0x20.
#pragma once

#include "hw/types.h"

struct boot_params;

// The boot_params record in use; set by the entry that received it.
EXTERN_C boot_params* active_boot_params;

// ext_cmd_line_ptr << 32 | hdr.cmd_line_ptr of active_boot_params; 0 = no
// command line (also when no record is active).
EXTERN_C u64 command_line_address();

// Value of the LAST word "option=value": copies at most bufsize - 1
// characters and a NUL into buffer (when bufsize > 0; empty when absent) and
// returns the value's full length, or -1 when no word matched or cmdline is
// null (buffer then untouched for a null cmdline).
EXTERN_C int cmdline_find_option(const char* cmdline, const char* option,
                                 char* buffer, int bufsize);
// 1-based position of the first character of the FIRST word that equals
// option exactly; 0 when there is none, -1 when cmdline is null.
EXTERN_C int cmdline_find_option_bool(const char* cmdline, const char* option);

// The two scanners on the line at command_line_address().
EXTERN_C int boot_cmdline_value(const char* option, char* buffer, int bufsize);
EXTERN_C int boot_cmdline_flag(const char* option);
