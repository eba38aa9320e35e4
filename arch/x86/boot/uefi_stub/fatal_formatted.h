// A formatted fatal stop on the early console, for code of the UEFI stub
// that runs where the firmware's console is gone.
#pragma once

#include "hw/types.h"

inline constexpr unsigned FATAL_TEXT_SIZE = 1024;
EXTERN_C char fatal_text_buffer[FATAL_TEXT_SIZE];

// Formats into fatal_text_buffer, drops one line feed at the end of the
// stored text and stops the machine with it through econ_fatal.
EXTERN_C [[noreturn]] void fatal_formatted(const char* fmt, ...);
