/*
 * Finds the memory a boot needs by inflating the payload once at build time and solving three
 * placement rules for the smallest buffer that meets them all. compute_init_size takes the largest
 * of the three sizes; check_init_size then tests the result from the other side, as positions of
 * the moved image.
 */
#include "init_size.h"

#include <zlib.h>

#include <algorithm>

#include "file_io.h"

namespace imagetool {

u64 needed_size_of(const StubLayout& l) {
  u64 n = std::max<u64>(l.output_len, l.kernel_total_size);
  // Rounds up to 2 MiB: 0x1234567 becomes 0x1400000, and an exact multiple stays as it is.
  return (n + KERNEL_ALIGN_2M - 1) & ~(KERNEL_ALIGN_2M - 1);
}

u64 inflate_write_lead(const std::vector<u8>& gz, u64 expected_output_len) {
  constexpr u64 HEADER = 10;
  if (gz.size() < HEADER || gz[0] != 0x1f || gz[1] != 0x8b || gz[2] != 8)
    throw tool_error("the payload is not a gzip member");
  // With no flags set the header is exactly 10 bytes; optional fields would reach the raw inflater
  // as deflate data.
  if (gz[3] != 0) throw tool_error("the payload's gzip header flags are not 0");
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) throw tool_error("zlib: inflateInit2");
  // Only the count of bytes written matters, so the output goes round a
  // small window; it stops one byte past the expected length.
  if (expected_output_len > 0xffffffffull)
    throw tool_error("output_len " + hex(expected_output_len) +
                     " exceeds 32 bits");
  const u64 limit = expected_output_len + 1;
  std::vector<u8> window(std::min<u64>(limit, 0x10000));
  auto give_room = [&] {
    z.next_out = window.data();
    z.avail_out = uInt(std::min<u64>(window.size(), limit - z.total_out));
  };
  give_room();
  u64 lead = 0;
  int rc = Z_OK;
  for (u64 at = HEADER; at < gz.size() && rc != Z_STREAM_END; ++at) {
    z.next_in = const_cast<Bytef*>(&gz[at]);
    z.avail_in = 1;
    rc = inflate(&z, Z_NO_FLUSH);
    // A full window may hold back output (and this byte): drain it.
    while (rc == Z_OK && z.avail_out == 0 && z.total_out < limit) {
      give_room();
      rc = inflate(&z, Z_NO_FLUSH);
      // With no input and no pending output zlib reports Z_BUF_ERROR, which here means the drain
      // is complete.
      if (rc == Z_BUF_ERROR && z.avail_in == 0) rc = Z_OK;  // all taken
      if (z.avail_out) break;
    }
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    // The count includes the 10 header bytes. With 100 bytes read and 1000 written the lead is
    // 900; the test below keeps the unsigned difference from wrapping.
    u64 read = at + 1;
    if (z.total_out > read) lead = std::max<u64>(lead, z.total_out - read);
  }
  u64 produced = z.total_out;
  inflateEnd(&z);
  if (rc != Z_STREAM_END) throw tool_error("the payload does not inflate");
  if (produced != expected_output_len)
    throw tool_error("the payload inflates to " + hex(produced) +
                     " bytes, output_len says " + hex(expected_output_len));
  return lead;
}

void check_init_size(const StubLayout& l, u64 init_size, u64 lead) {
  if (init_size > 0xffffffffull) throw tool_error("init_size exceeds 32 bits");
  if (init_size < l.memory_span)
    throw tool_error("init_size is smaller than the image's memory");
  u64 dest = init_size - l.memory_span;  // moved image, from output
  if (dest + l.text_start < needed_size_of(l))
    throw tool_error("init_size " + hex(init_size) +
                     ": the moved stub code would lie inside the kernel core");
  // The next unread byte sits at dest + payload_offset + read, so this distance must cover the
  // largest total_out - read.
  if (dest + l.payload_offset < lead)
    throw tool_error("init_size " + hex(init_size) +
                     ": inflation would overwrite unread payload bytes");
  if (dest < l.move_code_end)
    throw tool_error("init_size " + hex(init_size) +
                     ": the self-move would overwrite its own code (it runs "
                     "up to offset " +
                     hex(l.move_code_end) + ")");
}

InitSize compute_init_size(const StubLayout& l) {
  std::vector<u8> gz(l.image.begin() + l.payload_offset,
                     l.image.begin() + l.payload_offset + l.input_len);
  InitSize r;
  r.needed_size = needed_size_of(l);
  r.write_lead = inflate_write_lead(gz, l.output_len);
  // With needed_size 0x1400000, memory_span 0x900000 and text_start 0x800000 this is 0x1500000:
  // the image moves to 0xc00000 and its code to 0x1400000, just past the core.
  u64 for_code = r.needed_size + l.memory_span - l.text_start;
  u64 for_payload =
      r.write_lead > l.payload_offset ? r.write_lead - l.payload_offset : 0;
  for_payload += l.memory_span;
  u64 for_move = l.memory_span + l.move_code_end;
  r.init_size = std::max({for_code, for_payload, for_move});
  // Rounding up only moves the image higher, so the three rules still hold.
  r.init_size = (r.init_size + 0xfff) & ~0xfffull;
  check_init_size(l, r.init_size, r.write_lead);
  return r;
}

}  // namespace imagetool
