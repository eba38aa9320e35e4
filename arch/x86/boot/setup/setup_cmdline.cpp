/*
 * Searches the kernel command line from real mode. Each finder turns the linear address in
 * hdr.cmd_line_ptr into a segment reader and passes it to the cmdline_scan search. An address of 0
 * means no line.
 */
#include "cmdline_scan.h"
#include "setup.h"

namespace setup16 {

namespace {

constexpr u32 kRealModeLimit = 0x100000;

// Bytes of the line at a 20-bit address, read through its segment.
struct SegmentReader {
  u16 seg;
  u16 off;
  u8 operator()(u32 i) const {
    return seg_read8(seg, static_cast<u16>(off + i));
  }
};

// 0x9ABCD becomes 9ABC:000D. The offset starts at 15 or less, so nearly the whole 64 KiB segment
// is reachable before off + i wraps.
SegmentReader reader_for(u32 address) {
  return {static_cast<u16>(address >> 4), static_cast<u16>(address & 15)};
}

}  // namespace

bool cmdline_readable() { return bp().hdr.cmd_line_ptr < kRealModeLimit; }

int cmdline_find_option(const char* option, char* buffer, int bufsize) {
  const u32 address = bp().hdr.cmd_line_ptr;
  if (!address || !cmdline_readable()) return -1;
  return cmdline_scan::find_value(reader_for(address),
                                  cmdline_scan::limit_for(address), option,
                                  buffer, bufsize);
}

int cmdline_find_option_bool(const char* option) {
  const u32 address = bp().hdr.cmd_line_ptr;
  if (!cmdline_readable()) return -1;
  if (!address) return 0;
  return cmdline_scan::find_flag(reader_for(address),
                                 cmdline_scan::limit_for(address), option);
}

}  // namespace setup16
