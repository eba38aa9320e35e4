#include "pe_checksum.h"

#include "file_io.h"

namespace imagetool {

u64 pe_checksum_offset(const std::vector<u8>& image) {
  if (image.size() < 0x40 || image[0] != 'M' || image[1] != 'Z')
    throw tool_error("not a PE image: no MZ header");
  u64 pe = get_le(image, 0x3c, 4);
  if (get_le(image, pe, 4) != 0x00004550)
    throw tool_error("not a PE image: no PE signature at e_lfanew");
  // Signature (4) + COFF header (20), then CheckSum at optional header + 64.
  u64 at = pe + 24 + 64;
  get_le(image, at, 4);
  return at;
}

u32 pe_checksum(const std::vector<u8>& image) {
  u64 skip = pe_checksum_offset(image);
  u64 sum = 0;
  for (u64 i = 0; i < image.size(); i += 2) {
    if (i == skip || i == skip + 2) continue;
    u64 word = image[i];
    if (i + 1 < image.size()) word |= u64(image[i + 1]) << 8;
    sum += word;
    sum = (sum & 0xffff) + (sum >> 16);
  }
  sum = (sum & 0xffff) + (sum >> 16);
  return u32(sum + image.size());
}

void pe_update_checksum(std::vector<u8>& image) {
  put_le(image, pe_checksum_offset(image), 4, pe_checksum(image));
}

}  // namespace imagetool
