// A small kernel core made by the test itself: an ELF64 executable with
// three PT_LOAD segments (each placed at or below its source, one
// overlapping its own source), a PT_NOTE with an alignment no PT_LOAD may
// have, and a relocation table behind the file; gzipped with the system
// zlib. The fixture also knows the placed image the unpacker must produce.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "hw/types.h"

namespace core_fixture {

inline constexpr u64 kLoadBase = 0x1000000;
inline constexpr u64 kLinkVirt = 0xffffffff81000000ull;
inline constexpr u64 kEntryOffset = 0x123;

struct Segment {
  u32 type;
  u64 offset;  // in the file
  u64 dest;    // in the placed image (p_paddr - load base)
  u64 size;
  u64 align;
};

// Offsets are placed-image offsets, as the relocation entries name them.
struct Relocations {
  std::vector<u64> fields64;
  std::vector<u64> fields32;
  // Raw entries added as they are (for fields outside the kernel).
  std::vector<u32> raw64;
  std::vector<u32> raw32;
};

struct Core {
  std::vector<Segment> segments;
  std::vector<u8> image;     // the placed image: what the segments carry
  std::vector<u8> inflated;  // ELF file followed by the relocation table
  u64 bss_offset = 0;        // end of the placed segments
  Relocations relocs;
};

inline u32 link_entry(u64 image_offset) {
  return static_cast<u32>(kLinkVirt + image_offset);
}

template <typename T>
void put(std::vector<u8>& v, u64 at, T value) {
  std::memcpy(v.data() + at, &value, sizeof value);
}
template <typename T>
T get(const u8* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The default core. Placed image [0, 0x4800): segment A at 0 (from 0x1000),
// segment B at 0x2000 (from 0x3000, overlapping), segment C at 0x4000 (from
// 0x5000). The file is 0x5800 bytes; the table follows.
inline Core make_core(const Relocations& relocs) {
  Core c;
  c.segments = {
      {1, 0x1000, 0x0000, 0x1000, 0x200000},
      {4, 0x0100, 0x0000, 0x0010, 0x4},  // PT_NOTE, ignored
      {1, 0x3000, 0x2000, 0x1800, 0x400000},
      {1, 0x5000, 0x4000, 0x0800, 0x200000},
  };
  c.bss_offset = 0x4800;
  c.relocs = relocs;
  c.image.resize(c.bss_offset + 16);
  u32 seed = 0x2545f491;
  for (u8& b : c.image) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<u8>(seed >> 16);
  }
  // A 32-bit field that wraps when a delta is added.
  put<u32>(c.image, 0x3000, 0xfff00000u);

  const u64 file_size = 0x5800;
  std::vector<u8> file(file_size, 0xcc);
  for (const Segment& s : c.segments)
    if (s.type == 1)
      std::memcpy(file.data() + s.offset, c.image.data() + s.dest, s.size);
  // The ELF header and the program headers fill [0, 0x1000), before the
  // first segment's source.
  std::memset(file.data(), 0, 0x1000);
  const u8 ident[16] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  std::memcpy(file.data(), ident, sizeof ident);
  put<u16>(file, 0x10, 2);   // ET_EXEC
  put<u16>(file, 0x12, 62);  // EM_X86_64
  put<u32>(file, 0x14, 1);
  put<u64>(file, 0x18, kLoadBase + kEntryOffset);  // e_entry
  put<u64>(file, 0x20, 0x40);                      // e_phoff
  put<u16>(file, 0x34, 64);
  put<u16>(file, 0x36, 0);  // e_phentsize: the unpacker uses 56 anyway
  put<u16>(file, 0x38, static_cast<u16>(c.segments.size()));
  for (size_t i = 0; i < c.segments.size(); ++i) {
    const Segment& s = c.segments[i];
    const u64 ph = 0x40 + 56 * i;
    put<u32>(file, ph + 0, s.type);
    put<u32>(file, ph + 4, 5);
    put<u64>(file, ph + 8, s.offset);
    put<u64>(file, ph + 16, kLinkVirt + s.dest);
    put<u64>(file, ph + 24, s.type == 1 ? kLoadBase + s.dest : 0);
    put<u64>(file, ph + 32, s.size);
    put<u64>(file, ph + 40, s.size);
    put<u64>(file, ph + 48, s.align);
  }

  c.inflated = file;
  auto append = [&](u32 v) {
    const size_t at = c.inflated.size();
    c.inflated.resize(at + 4);
    std::memcpy(c.inflated.data() + at, &v, 4);
  };
  append(0);
  for (u64 o : relocs.fields64) append(link_entry(o));
  for (u32 e : relocs.raw64) append(e);
  append(0);
  for (u64 o : relocs.fields32) append(link_entry(o));
  for (u32 e : relocs.raw32) append(e);
  return c;
}

struct GzipOptions {
  std::string name;  // FNAME when non-empty
  bool corrupt_trailer = false;
  u8 other_flags = 0;  // set in the flag byte, with no field written
};

// Made with the system's zlib (system_deflate.cpp), not the one under
// test.
std::vector<u8> raw_deflate(const std::vector<u8>& data);
u32 gzip_crc32(const std::vector<u8>& data);

inline std::vector<u8> gzip(const std::vector<u8>& data,
                            const GzipOptions& opt = {}) {
  std::vector<u8> g = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 3};
  g[3] |= opt.other_flags;
  if (!opt.name.empty()) {
    g[3] |= 0x08;
    // Byte by byte: GCC 12 takes an insert at the end of this vector for a
    // copy past its ten bytes (-Warray-bounds without the sanitizers).
    for (char c : opt.name) g.push_back(static_cast<u8>(c));
    g.push_back(0);
  }
  const std::vector<u8> body = raw_deflate(data);
  g.insert(g.end(), body.begin(), body.end());
  u32 crc = gzip_crc32(data);
  u32 isize = static_cast<u32>(data.size());
  if (opt.corrupt_trailer) {
    crc ^= 0xdeadbeef;
    isize += 7;
  }
  for (u32 v : {crc, isize})
    for (int i = 0; i < 4; ++i) g.push_back(static_cast<u8>(v >> (8 * i)));
  return g;
}

// True when every PT_LOAD segment's bytes stand at its place in out.
inline bool segments_placed(const Core& c, const u8* out) {
  for (const Segment& s : c.segments)
    if (s.type == 1 &&
        std::memcmp(out + s.dest, c.image.data() + s.dest, s.size) != 0)
      return false;
  return true;
}

// What the output buffer must hold afterwards: the inflated bytes with the
// segments moved in table order and the fields relocated by delta.
inline std::vector<u8> expected_output(const Core& c, u64 delta) {
  std::vector<u8> out = c.inflated;
  for (const Segment& s : c.segments)
    if (s.type == 1)
      std::memmove(out.data() + s.dest, out.data() + s.offset, s.size);
  if (delta != 0) {
    for (u64 o : c.relocs.fields64)
      put<u64>(out, o, get<u64>(out.data() + o) + delta);
    for (u64 o : c.relocs.fields32)
      put<u32>(out, o, get<u32>(out.data() + o) + static_cast<u32>(delta));
  }
  return out;
}

}  // namespace core_fixture
