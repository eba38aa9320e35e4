/*
 * Builds the fatal message in static storage, not on the stack; text past 1023 characters is cut
 * before the line feed test.
 */
#include "fatal_formatted.h"

#include <stdarg.h>

#include "early_console.h"
#include "stub_format.h"
#include "stub_string.h"

char fatal_text_buffer[FATAL_TEXT_SIZE];

void fatal_formatted(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vsnprintf(fatal_text_buffer, sizeof fatal_text_buffer, fmt, args);
  va_end(args);
  const size_t length = strlen(fatal_text_buffer);
  // An empty message must skip this test, or it would index before the buffer.
  if (length && fatal_text_buffer[length - 1] == '\n')
    fatal_text_buffer[length - 1] = '\0';
  econ_fatal(fatal_text_buffer);
}
