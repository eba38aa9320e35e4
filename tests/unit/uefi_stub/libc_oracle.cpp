// The C library's snprintf as the oracle of the differential test (a file
// of its own: the stub's formatter header renames snprintf).
#include <clocale>
#include <cstdio>

#include "hw/types.h"

int libc_snprintf8(char* buf, size_t size, const char* fmt, const u64* a) {
  static const bool utf8 = std::setlocale(LC_ALL, "C.UTF-8") != nullptr;
  (void)utf8;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  return std::snprintf(buf, size, fmt, a[0], a[1], a[2], a[3], a[4], a[5], a[6],
                       a[7]);
#pragma GCC diagnostic pop
}
