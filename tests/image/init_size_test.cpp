// init_size against an in-place inflation and the self-move, for synthetic
// layouts where each relation is the one that binds: the computed value
// suffices and one page less breaks the binding relation.
#include "init_size.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "file_io.h"
#include "kernel_core.h"

using namespace imagetool;

namespace {

// The backward copy of the self-move, by move distance: the image at offset
// `distance` below its destination, copied from its last 8-byte unit down.
// True when the code bytes [0, move_code_end) of the source still hold what
// they held until the copy is done (the code that runs the copy).
bool copy_spares_its_code(const StubLayout& l, u64 distance) {
  std::vector<u8> mem(distance + l.copy_span);
  std::mt19937 rng(7);
  for (u64 i = 0; i < l.copy_span; ++i) mem[i] = u8(rng());
  const std::vector<u8> code(mem.begin(), mem.begin() + l.move_code_end);
  for (u64 at = l.copy_span; at >= 8; at -= 8) {
    std::memmove(&mem[distance + at - 8], &mem[at - 8], 8);
    if (distance + at - 8 < code.size() &&
        !std::equal(code.begin(), code.end(), mem.begin()))
      return false;
  }
  return true;
}

// Inflates the payload of a layout moved to the end of an init_size buffer
// into the buffer's start, with all input available (the inflater reads
// ahead), writing at most up to the moved stub code. True when the result
// equals the original data.
bool inflates_in_place(const StubLayout& l, u64 init_size,
                       const std::vector<u8>& original) {
  std::vector<u8> buf(init_size, 0);
  const u64 dest = init_size - l.memory_span;
  std::memcpy(&buf[dest], l.image.data(), l.image.size());
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  z.next_in = &buf[dest + l.payload_offset + 10];
  z.avail_in = uInt(l.input_len - 10);
  z.next_out = buf.data();
  z.avail_out = uInt(dest + l.text_start);
  int rc = inflate(&z, Z_FINISH);
  inflateEnd(&z);
  return rc == Z_STREAM_END && z.total_out == original.size() &&
         std::memcmp(buf.data(), original.data(), original.size()) == 0;
}

StubLayout layout_for(const std::vector<u8>& data, u64 kernel_total_size,
                      u64 stub_bytes_after_payload) {
  std::vector<u8> gz = gzip_member(data);
  StubLayout l;
  l.payload_offset = 0x2cc;
  l.input_len = u32(gz.size());
  l.output_len = u32(data.size());
  l.kernel_total_size = kernel_total_size;
  l.text_start = (l.payload_offset + gz.size() + 63) & ~63ull;
  l.load_end = (l.text_start + stub_bytes_after_payload + 511) & ~511ull;
  l.copy_span = (l.load_end + 0xfff) & ~0xfffull;
  l.memory_span = l.copy_span + 0x4000;
  l.move_code_end = 0x2c8;  // the entries' code, before the payload
  l.image.assign(l.load_end, 0x90);
  std::memcpy(&l.image[l.payload_offset], gz.data(), gz.size());
  return l;
}

std::vector<u8> zeros_then_random(u64 zeros, u64 random) {
  std::vector<u8> d(zeros + random, 0);
  std::mt19937_64 rng(42);
  for (u64 i = zeros; i < d.size(); ++i) d[i] = u8(rng());
  return d;
}

TEST(InitSize, EachRelationBindsInItsCase) {
  enum Binds { kPayload, kCode, kMove };
  struct Case {
    const char* name;
    std::vector<u8> data;
    u64 kernel_total_size;
    u64 stub_bytes_after_payload;
    Binds binds;
  };
  const Case cases[] = {
      // Output exactly 2 MiB, compressible head, incompressible tail: the
      // payload's unread tail sets the size.
      {"payload", zeros_then_random(0x100000, 0x100000), 0, 0x800, kPayload},
      // A memory span far beyond the inflated data: the stub code's place
      // above needed_size sets it.
      {"code", zeros_then_random(0x10000, 0x10000), 0x600000, 0x800, kCode},
      // An incompressible core as large as its 2 MiB rounding and code
      // that runs the copy from far into the image: the self-move sets it.
      {"move", zeros_then_random(0, 0x200000), 0, 0x40000, kMove},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubLayout l =
        layout_for(c.data, c.kernel_total_size, c.stub_bytes_after_payload);
    if (c.binds == kMove) l.move_code_end = l.load_end - 0x100;
    InitSize is = compute_init_size(l);
    EXPECT_EQ(is.init_size % 4096, 0u);
    EXPECT_TRUE(inflates_in_place(l, is.init_size, c.data));
    // A loader's placement only lengthens the move: the least distance
    // and one page more (a load address one page below the output).
    const u64 least = is.init_size - l.memory_span;
    EXPECT_TRUE(copy_spares_its_code(l, least));
    EXPECT_TRUE(copy_spares_its_code(l, least + 4096));
    const u64 smaller = is.init_size - 4096;
    EXPECT_THROW(check_init_size(l, smaller, is.write_lead), tool_error);
    switch (c.binds) {
      case kPayload:
        EXPECT_FALSE(inflates_in_place(l, smaller, c.data))
            << "one page less must overwrite unread payload bytes";
        break;
      case kCode:
        EXPECT_LT(smaller - l.memory_span + l.text_start, is.needed_size);
        break;
      case kMove:
        ASSERT_GE(smaller, l.memory_span);
        EXPECT_FALSE(copy_spares_its_code(l, smaller - l.memory_span))
            << "one page less must let the copy overwrite its own code";
        break;
    }
  }
}

TEST(InitSize, RefusesAPayloadThatDoesNotInflateToOutputLen) {
  std::vector<u8> data(5000, 7);
  StubLayout l = layout_for(data, 0, 0x100);
  l.output_len += 1;
  EXPECT_THROW(compute_init_size(l), tool_error);
  l = layout_for(data, 0, 0x100);
  l.image[l.payload_offset + 20] ^= 0xff;  // corrupt the deflate data
  EXPECT_THROW(compute_init_size(l), tool_error);
}

}  // namespace
