// Whole-file reads for the image tools (output_file.h writes their
// outputs). Failures throw tool_error with the path and the reason.
#pragma once

#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "hw/types.h"

namespace imagetool {

struct tool_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "tool: reason" on stderr, after what the tool printed on stdout.
inline void report_tool_failure(const char* tool, const char* reason) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", tool, reason);
}

// Runs a tool's work so that no tool ends by an exception: one that escapes
// it is reported ("out of memory" for a failed allocation) and gives exit
// status 1. Otherwise gives what the work returns.
template <class Work>
int run_tool(const char* tool, Work&& work) noexcept {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    report_tool_failure(tool, "out of memory");
  } catch (const std::exception& e) {
    report_tool_failure(tool, e.what());
  }
  return 1;
}

// Reads a whole regular file: every tool reads its input files so. A path
// that names nothing, one that cannot be opened for reading, and anything
// but a regular file (a directory, a FIFO, a device) are refused, without
// blocking, in *error as "PATH: reason": the system's reason ("PATH: Is a
// directory"), or "not a regular file".
bool read_file(const std::string& path, std::vector<u8>* bytes,
               std::string* error);
// The same, throwing tool_error with that text.
std::vector<u8> read_file(const std::string& path);

// Little-endian field access with bounds checks.
u64 get_le(const std::vector<u8>& bytes, u64 offset, unsigned width);
void put_le(std::vector<u8>& bytes, u64 offset, unsigned width, u64 value);

std::string hex(u64 value);

}  // namespace imagetool
