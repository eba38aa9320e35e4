#include <zlib.h>

#include "file_io.h"
#include "kernel_core.h"

namespace imagetool {

std::vector<u8> gzip_member(const std::vector<u8>& data) {
  z_stream z{};
  // Window bits 15 + 16: a gzip wrapper. Without deflateSetHeader zlib
  // writes flags 0 and modification time 0, so equal input gives equal
  // bytes.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9,
                   Z_DEFAULT_STRATEGY) != Z_OK)
    throw tool_error("zlib: deflateInit2 failed");
  std::vector<u8> out(deflateBound(&z, data.size()) + 64);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = uInt(data.size());
  if (data.size() != z.avail_in) throw tool_error("payload too large for zlib");
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  int rc = deflate(&z, Z_FINISH);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw tool_error("zlib: deflate did not finish");
  out.resize(z.total_out);
  if (out.size() < 10 || out[3] != 0 || out[4] || out[5] || out[6] || out[7])
    throw tool_error("zlib wrote an unexpected gzip header");
  return out;
}

}  // namespace imagetool
