// In-place token helpers for a private, writable copy of the command line:
// blanks here are the white-space class of char_class_table (which includes
// 0xa0, unlike the word scanners of cmdline.h).
#pragma once

#include "hw/types.h"

// First character at or after str that is not white space.
EXTERN_C char* skip_spaces(const char* str);
// Split the argument at args into *param and *val (null without "="),
// writing NULs into the line and stripping double quotes; returns the start
// of the next argument.
EXTERN_C char* next_arg(char* args, char** param, char** val);
// Whether the comma-separated list str has an element equal to option.
EXTERN_C bool parse_option_str(const char* str, const char* option);
// One integer of a list: 0 none, 1 last, 2 a comma follows, 3 a range
// follows ("-" at *str).
EXTERN_C int get_option(char** str, int* pint);
// Integers of a comma-separated list with ranges a-b into ints[1..nints-1],
// their count into ints[0] (nints 0: only count); returns where it stopped.
EXTERN_C char* get_options(const char* str, int nints, int* ints);
