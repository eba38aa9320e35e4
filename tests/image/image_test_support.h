// Helpers of the image tests: files, little-endian fields, commands, and an
// independent reading of the image's PE headers.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "hw/types.h"

namespace imagetest {

std::vector<u8> read_bytes(const std::string& path);
void write_bytes(const std::string& path, const std::vector<u8>& bytes);
u64 le(const std::vector<u8>& b, size_t at, unsigned width);

struct CommandResult {
  int status;          // exit status, or -1 when it did not exit normally
  std::string output;  // stdout and stderr
};

// How long a command may take: more than any tool or helper program the
// tests run needs, however loaded the machine.
inline constexpr int kCommandSeconds = 120;
// How long a configure or a build of a whole tree may take.
inline constexpr int kBuildSeconds = 1500;

// Runs a shell command line (built by the tests from their own paths) with
// /dev/null as its input, in a process group of its own. One that has not
// ended within `seconds` is killed with its group, and its output ends with
// a line that says so (status -1): a test that would wait for ever fails.
// `setup`, when given, runs in the child before the shell starts (a fork of
// a test that may have threads: async-signal-safe calls only).
CommandResult run(const std::string& command, int seconds = kCommandSeconds,
                  const std::function<void()>& setup = {});

// A fresh directory under the test temporary directory.
std::string temp_dir(const std::string& name);

// A directory from temp_dir, removed however the test ends.
struct ScratchDir {
  std::string path;
  explicit ScratchDir(std::string p) : path(std::move(p)) {}
  ~ScratchDir() { run("rm -rf '" + path + "'"); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

// The kernel core's ELF file as the payload must carry it: its bytes up to
// the last byte of the PT_LOADs that hold file bytes (or to the end of its
// ELF header and program headers where that lies further), with e_shoff,
// e_shnum and e_shstrndx zeroed.
std::vector<u8> payload_elf(const std::vector<u8>& elf);

// Symbol values of an ELF file as nm prints them.
u64 nm_symbol(const std::string& elf, const std::string& name);

// A symbol's value and size, and a section's address, as readelf prints
// them.
struct SymbolExtent {
  u64 value, size;
};
SymbolExtent readelf_symbol(const std::string& elf, const std::string& name);
u64 readelf_section_address(const std::string& elf, const std::string& name);

// The PE image checksum, written here from the format's definition.
u32 pe_checksum_independent(const std::vector<u8>& file);

// An unsigned copy of the built image `image`, written to `out`, for the
// tests that sign the image with their own key: the image itself where the
// build left it unsigned, else the image with its signature removed by
// osslsigncode. The copy must have no certificate table and a right
// checksum; one taken from a signed image must also be, byte for byte, the
// unsigned image that the build signed, which the build keeps beside it as
// `<image>.unsigned`. Returns the complaint, or an empty text.
std::string unsigned_copy(const std::string& image, const std::string& out);

// Inflates a raw deflate stream (host zlib).
std::vector<u8> inflate_raw(const u8* data, size_t len, size_t out_limit);

}  // namespace imagetest
