// Builds the benchmark's payload at build time: a kernel core made of
// machine code found on this machine (ELF files under the given
// directories, concatenated in path order until the size is reached), with
// a relocation table, gzipped as the image's payload is. Nothing it makes
// is kept in the source tree.
//
// usage: make_bench_payload OUT.gz MIN_MIB DIR...
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Builds a synthetic x86-64 ELF image around real machine code and writes it out gzipped.
// machine_code gathers the bytes, main trims them to the requested size and places them behind a
// hand-written ELF header and one program header, then appends a relocation table and compresses
// the whole. The gzip header and trailer are written by hand around a raw deflate stream.
// unpack_bench.cpp relies on this layout when it skips 10 header bytes and reads the segment size
// at 0x60.
constexpr uint64_t kLoadBase = 0x1000000;
constexpr uint64_t kLinkVirt = 0xffffffff81000000ull;
constexpr uint64_t kSegmentOffset = 0x200000;
constexpr uint64_t kEvery64 = 160;  // one 64-bit field per 160 bytes
constexpr uint64_t kEvery32 = 320;  // one 32-bit field per 320 bytes

// Stores value in host byte order at any alignment; the caller must keep at + sizeof(T) within v.
// Callers name T explicitly because it sets the width of the field written.
template <typename T>
void put(std::vector<uint8_t>& v, uint64_t at, T value) {
  std::memcpy(v.data() + at, &value, sizeof value);
}

bool is_elf(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  char magic[4] = {};
  f.read(magic, 4);
  // A short read sets the stream's fail state, so files that cannot be opened or have under four
  // bytes are rejected. The literal is split because E is a hex digit and would otherwise be taken
  // into the \x7f escape.
  return f && std::memcmp(magic,
                          "\x7f"
                          "ELF",
                          4) == 0;
}

// Appends whole files until at least want bytes are held, so the result may be longer than want,
// or shorter when the directories run out; main handles both cases.
std::vector<uint8_t> machine_code(uint64_t want,
                                  const std::vector<std::string>& dirs) {
  std::vector<fs::path> files;
  for (const std::string& d : dirs) {
    // With an error code the iterator does not throw: a directory that cannot be opened adds no
    // files.
    std::error_code ec;
    for (fs::recursive_directory_iterator
             it(d, fs::directory_options::skip_permission_denied, ec),
         end;
         it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code e2;
      if (it->is_regular_file(e2) && !it->is_symlink(e2) &&
          it->file_size(e2) > 4096)
        files.push_back(it->path());
    }
  }
  // Directory iteration order is unspecified; sorting makes the same set of files give the same
  // payload.
  std::sort(files.begin(), files.end());
  std::vector<uint8_t> code;
  for (const fs::path& p : files) {
    if (code.size() >= want) break;
    if (!is_elf(p)) continue;
    std::ifstream f(p, std::ios::binary);
    code.insert(code.end(), std::istreambuf_iterator<char>(f),
                std::istreambuf_iterator<char>());
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s OUT.gz MIN_MIB DIR...\n", argv[0]);
    return 2;
  }
  const uint64_t want = std::stoull(argv[2]) << 20;
  const std::vector<std::string> dirs(argv + 3, argv + argc);
  std::vector<uint8_t> code = machine_code(want, dirs);
  if (code.size() < want) {
    std::fprintf(stderr,
                 "make_bench_payload: only %zu bytes of ELF files found\n",
                 code.size());
    return 1;
  }
  // Cuts the surplus, usually in the middle of the last file, so the segment is exactly MIN_MIB
  // mebibytes: 64 gives 67108864 bytes.
  code.resize(want);

  // ELF header, one PT_LOAD at kSegmentOffset placed at the buffer's start.
  std::vector<uint8_t> elf(kSegmentOffset + code.size(), 0);
  const uint8_t ident[16] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  std::memcpy(elf.data(), ident, sizeof ident);
  put<uint16_t>(elf, 0x10, 2);
  put<uint16_t>(elf, 0x12, 62);
  put<uint32_t>(elf, 0x14, 1);
  put<uint64_t>(elf, 0x18, kLoadBase + 0x1000);
  // The program header directly follows the 64-byte ELF header, hence offset 0x40.
  put<uint64_t>(elf, 0x20, 0x40);
  put<uint16_t>(elf, 0x34, 64);
  put<uint16_t>(elf, 0x36, 56);
  put<uint16_t>(elf, 0x38, 1);
  put<uint32_t>(elf, 0x40, 1);
  put<uint32_t>(elf, 0x44, 5);
  put<uint64_t>(elf, 0x48, kSegmentOffset);
  put<uint64_t>(elf, 0x50, kLinkVirt);
  put<uint64_t>(elf, 0x58, kLoadBase);
  // File size and memory size are equal, so the segment has no zero-filled tail.
  put<uint64_t>(elf, 0x60, code.size());
  put<uint64_t>(elf, 0x68, code.size());
  put<uint64_t>(elf, 0x70, 0x200000);
  std::memcpy(elf.data() + kSegmentOffset, code.data(), code.size());

  // Relocation table: 0, 64-bit run, 0, 32-bit run.
  auto append = [&](uint32_t v) {
    const size_t at = elf.size();
    elf.resize(at + 4);
    std::memcpy(elf.data() + at, &v, 4);
  };
  append(0);
  // Entries keep the low 32 bits of the link address: offset 160 becomes 0x810000a0. The bound
  // keeps the last 8-byte field inside the code.
  for (uint64_t o = 0; o + 8 <= code.size(); o += kEvery64)
    append(static_cast<uint32_t>(kLinkVirt + o));
  append(0);
  // Starting at 8 keeps these fields clear of the 64-bit ones: those cover bytes 0-7, 160-167,
  // 320-327, these 8-11, 328-331.
  for (uint64_t o = 8; o + 4 <= code.size(); o += kEvery32)
    append(static_cast<uint32_t>(kLinkVirt + o));

  z_stream s{};
  // Negative window bits select raw deflate, without a zlib header or checksum.
  if (deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    return 1;
  std::vector<uint8_t> gz = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 3};
  const size_t head = gz.size();
  // deflateBound gives the worst-case size, which lets a single Z_FINISH call complete the stream.
  gz.resize(head + deflateBound(&s, elf.size()));
  s.next_in = elf.data();
  s.avail_in = static_cast<uInt>(elf.size());
  s.next_out = gz.data() + head;
  s.avail_out = static_cast<uInt>(gz.size() - head);
  if (deflate(&s, Z_FINISH) != Z_STREAM_END) return 1;
  gz.resize(head + s.total_out);
  deflateEnd(&s);
  const uint32_t crc = static_cast<uint32_t>(
      crc32(0, elf.data(), static_cast<uInt>(elf.size())));
  const uint32_t isize = static_cast<uint32_t>(elf.size());
  // The gzip trailer is the CRC and then the length, each low byte first: 0x00500000 is stored as
  // 00 00 50 00.
  for (uint32_t v : {crc, isize})
    for (int i = 0; i < 4; ++i)
      gz.push_back(static_cast<uint8_t>(v >> (8 * i)));

  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(gz.data()),
            static_cast<std::streamsize>(gz.size()));
  if (!out) {
    std::fprintf(stderr, "make_bench_payload: cannot write %s\n", argv[1]);
    return 1;
  }
  std::printf("bench payload: %zu bytes inflated, %zu gzipped\n", elf.size(),
              gz.size());
  return 0;
}
