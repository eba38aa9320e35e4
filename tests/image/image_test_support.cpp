/*
 * Gives the image tests their file access, tool runs and binary parsing. Most parsing goes through
 * le, which throws rather than read beyond the buffer, so a truncated file raises an exception
 * instead of yielding garbage. Commands pass through run, and the symbol and section lookups scan
 * the text it returns. unsigned_copy ties the pieces together: it reads the image, strips or
 * copies it, then reads the result back and checks its certificate directory, checksum and bytes.
 * Failures there come back as text, while the readers and lookups throw std::runtime_error.
 */
#include "image_test_support.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "command_run.h"
#include "test_programs.h"

namespace imagetest {

std::vector<u8> read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return std::vector<u8>(std::istreambuf_iterator<char>(f), {});
}

void write_bytes(const std::string& path, const std::vector<u8>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!f) throw std::runtime_error("cannot write " + path);
}

// Assembles the value lowest byte first, so bytes 50 45 00 00 at width 4 give 0x4550. The width
// may be at most 8, the size of the result.
u64 le(const std::vector<u8>& b, size_t at, unsigned width) {
  if (at + width > b.size()) throw std::runtime_error("read past the end");
  u64 v = 0;
  for (unsigned i = 0; i < width; ++i) v |= u64(b[at + i]) << (8 * i);
  return v;
}

std::vector<u8> payload_elf(const std::vector<u8>& elf) {
  const u64 phoff = le(elf, 0x20, 8), phnum = le(elf, 0x38, 2);
  // Starts from the 64-byte ELF header and 56 bytes per program header: with phoff 64 and two
  // entries the floor is 64 + 112 = 176, even if no segment holds file bytes.
  u64 end = std::max<u64>(64, phoff + phnum * 56);
  for (u64 i = 0; i < phnum; ++i) {
    const u64 ph = phoff + i * 56;
    // A segment with no file bytes is skipped, since its offset alone must not extend the result.
    if (le(elf, ph, 4) == 1 && le(elf, ph + 32, 8))  // PT_LOAD, p_filesz
      end = std::max(end, le(elf, ph + 8, 8) + le(elf, ph + 32, 8));
  }
  // Must precede the copy, which would otherwise run its end iterator beyond the input.
  if (end > elf.size()) throw std::runtime_error("segments past the file");
  std::vector<u8> out(elf.begin(), elf.begin() + end);
  // The section header table is not carried over on purpose, so its offset, count and name index
  // are cleared. The highest byte touched is 0x3f, within the 64 bytes guaranteed above.
  for (auto [at, width] : {std::pair{0x28, 8}, {0x3c, 2}, {0x3e, 2}})
    for (int i = 0; i < width; ++i) out[at + i] = 0;
  return out;
}

CommandResult run(const std::string& command, int seconds,
                  const std::function<void()>& setup) {
  testsupport::CommandRun r = testsupport::run_command(command, seconds, setup);
  if (r.timed_out)
    r.output += "\n[the command did not end within " + std::to_string(seconds) +
                " s and was killed with its process group]\n";
  return {r.status, r.output};
}

std::string temp_dir(const std::string& name) {
  const char* base = std::getenv("TMPDIR");
  std::string dir = std::string(base ? base : "/tmp") + "/image_tests_" + name +
                    "_" + std::to_string(getpid());
  // Clears whatever an earlier process with the same ID left behind. A second call with the same
  // name in one process also empties the first call's directory, so names must differ while both
  // are in use.
  run("rm -rf '" + dir + "'");
  mkdir(dir.c_str(), 0700);
  return dir;
}

u64 nm_symbol(const std::string& elf, const std::string& name) {
  CommandResult r = run(TEST_PROGRAM_NM " '" + elf + "'");
  std::istringstream in(r.output);
  std::string value, kind, sym;
  while (in >> value >> kind >> sym)
    if (sym == name) return std::stoull(value, nullptr, 16);
  throw std::runtime_error("nm: no symbol " + name + " in " + elf);
}

SymbolExtent readelf_symbol(const std::string& elf, const std::string& name) {
  std::istringstream in(run(TEST_PROGRAM_READELF " -sW '" + elf + "'").output);
  std::string line;
  while (std::getline(in, line)) {
    // Num: Value Size Type Bind Vis Ndx Name
    std::istringstream f(line);
    std::string num, value, size, type, bind, vis, ndx, sym;
    // Headings and other lines with fewer than eight fields fail the extraction and are passed
    // over. The size is parsed with base 0 because it may be printed in decimal or with a 0x
    // prefix.
    if (f >> num >> value >> size >> type >> bind >> vis >> ndx >> sym &&
        sym == name)
      return {std::stoull(value, nullptr, 16), std::stoull(size, nullptr, 0)};
  }
  throw std::runtime_error("readelf: no symbol " + name + " in " + elf);
}

u64 readelf_section_address(const std::string& elf, const std::string& name) {
  std::istringstream in(run(TEST_PROGRAM_READELF " -SW '" + elf + "'").output);
  std::string line;
  while (std::getline(in, line)) {
    // [Nr] Name Type Address ...
    const size_t close = line.find(']');
    // Cuts after the bracket because small indexes are padded, as in "[ 1]", and would otherwise
    // split into two fields.
    if (close == std::string::npos) continue;
    std::istringstream f(line.substr(close + 1));
    std::string section, type, address;
    if (f >> section >> type >> address && section == name)
      return std::stoull(address, nullptr, 16);
  }
  throw std::runtime_error("readelf: no section " + name + " in " + elf);
}

u32 pe_checksum_independent(const std::vector<u8>& file) {
  // Sum of all 16-bit little-endian words with end-around carry over the
  // file with the checksum field's four bytes set to zero (at whatever
  // offset e_lfanew puts them), then the file length added.
  std::vector<u8> zeroed = file;
  // With e_lfanew 0x40 this is 0x40 + 88 = 0x98.
  const size_t field = le(file, 0x3c, 4) + 4 + 20 + 64;
  // Zeroing bytes before they are paired into words keeps the sum right when the field starts at
  // an odd offset and straddles three words.
  for (size_t i = field; i < field + 4 && i < zeroed.size(); ++i) zeroed[i] = 0;
  u32 sum = 0;
  for (size_t i = 0; i < zeroed.size(); i += 2) {
    // An odd-length file has its last byte paired with a zero high byte.
    sum += zeroed[i] | (i + 1 < zeroed.size() ? zeroed[i + 1] << 8 : 0);
    // Folding at each step keeps the sum within 16 bits: 0xffff + 2 = 0x10001 becomes 2.
    sum = (sum >> 16) + (sum & 0xffff);
  }
  // The length is added in full and not folded, so the result can exceed 16 bits.
  return u32((sum & 0xffff) + file.size());
}

namespace {

// The PE32+ certificate directory (data directory 4): file offset and size.
std::pair<u64, u64> certificate_directory(const std::vector<u8>& image) {
  // Directory entries start 112 bytes into the optional header and take 8 bytes each, so entry 4
  // is at 112 + 32 = 144.
  const u64 dir = le(image, 0x3c, 4) + 24 + 144;
  return {le(image, dir, 4), le(image, dir + 4, 4)};
}

}  // namespace

std::string unsigned_copy(const std::string& image, const std::string& out) {
  try {
    const std::vector<u8> built = read_bytes(image);
    const bool was_signed = certificate_directory(built).second != 0;
    if (was_signed) {
      // Ensures that the file read back below was written by this run and is not a leftover.
      std::remove(out.c_str());
      const CommandResult r =
          run(TEST_PROGRAM_OSSLSIGNCODE " remove-signature -in '" + image +
              "' -out '" + out + "'");
      if (r.status != 0)
        return "osslsigncode remove-signature -in " + image + ": " + r.output;
    } else {
      write_bytes(out, built);
    }
    const std::vector<u8> copy = read_bytes(out);
    const auto [at, size] = certificate_directory(copy);
    if (at != 0 || size != 0)
      return out + ": the certificate directory still names " +
             std::to_string(size) + " bytes at " + std::to_string(at);
    const u64 checksum = le(copy, le(copy, 0x3c, 4) + 24 + 64, 4);
    if (checksum != pe_checksum_independent(copy)) {
      char text[64];
      std::snprintf(text, sizeof text, ": PE checksum %08x, the file's %08x",
                    unsigned(checksum), pe_checksum_independent(copy));
      return out + text;
    }
    // Only a stripped image needs this comparison, as an unsigned one was copied directly. If the
    // kept file is absent, read_bytes throws and the handler below turns that into a complaint.
    if (was_signed) {
      const std::string before = image + ".unsigned";
      const std::vector<u8> want = read_bytes(before);
      if (copy != want)
        return out + " (" + std::to_string(copy.size()) + " bytes) is not " +
               before + " (" + std::to_string(want.size()) +
               " bytes), the image that the build signed";
    }
    return "";
  } catch (const std::exception& e) {
    return image + ": " + e.what();
  }
}

std::vector<u8> inflate_raw(const u8* data, size_t len, size_t out_limit) {
  z_stream z{};
  // Negative window bits select raw deflate, with no zlib or gzip header or trailer; 15 allows the
  // full 32 KiB window.
  if (inflateInit2(&z, -15) != Z_OK) throw std::runtime_error("inflateInit2");
  std::vector<u8> out(out_limit);
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = uInt(len);
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  // The whole stream must finish in this single call, so output larger than out_limit ends without
  // Z_STREAM_END and is reported as a failure.
  int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  // Tested after inflateEnd so that the decoder's state is released before the throw.
  if (rc != Z_STREAM_END) throw std::runtime_error("inflate failed");
  return out;
}

}  // namespace imagetest
