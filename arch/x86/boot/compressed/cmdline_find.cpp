/*
 * Wraps a command line pointer in a byte reader and hands it to the shared scanner templates, with
 * a read limit derived from the line's address.
 */
#include "cmdline.h"
#include "cmdline_scan.h"

namespace {

struct PointerReader {
  const char* line;
  char operator()(u32 i) const { return line[i]; }
};

// A line at 0x20008 may be read for 0xfff8 bytes, up to 0x30000.
u32 limit_of(const char* line) {
  return cmdline_scan::limit_for(reinterpret_cast<uintptr_t>(line));
}

}  // namespace

int cmdline_find_option(const char* cmdline, const char* option, char* buffer,
                        int bufsize) {
  if (cmdline == nullptr) return -1;
  return cmdline_scan::find_value(PointerReader{cmdline}, limit_of(cmdline),
                                  option, buffer, bufsize);
}

int cmdline_find_option_bool(const char* cmdline, const char* option) {
  if (cmdline == nullptr) return -1;
  return cmdline_scan::find_flag(PointerReader{cmdline}, limit_of(cmdline),
                                 option);
}
