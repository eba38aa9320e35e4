// Fixture compression with the system's zlib, kept apart from the zlib
// build under test (whose symbols are prefixed and which has no deflate).
#include <zlib.h>

#include <stdexcept>
#include <vector>

#include "core_fixture.h"

namespace core_fixture {

std::vector<u8> raw_deflate(const std::vector<u8>& data) {
  z_stream s{};
  if (deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::vector<u8> out(deflateBound(&s, data.size()) + 64);
  s.next_in = const_cast<Bytef*>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  if (deflate(&s, Z_FINISH) != Z_STREAM_END)
    throw std::runtime_error("deflate");
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

u32 gzip_crc32(const std::vector<u8>& data) {
  return static_cast<u32>(
      crc32(0, data.data(), static_cast<uInt>(data.size())));
}

}  // namespace core_fixture
