#include "pe_checksum.h"

#include <string>

#include "file_io.h"

namespace imagetool {

u64 pe_checksum_offset(const std::vector<u8>& image) {
  if (image.size() < 0x40)
    throw tool_error("too short to be a PE image (" +
                     std::to_string(image.size()) + " bytes)");
  if (image[0] != 'M' || image[1] != 'Z')
    throw tool_error("not a PE image: no MZ header");
  const u64 pe = get_le(image, 0x3c, 4);
  if (pe > image.size() - 4 || get_le(image, pe, 4) != 0x00004550)
    throw tool_error("not a PE image: no PE signature at e_lfanew");
  // Signature (4) + COFF header (20), then CheckSum at optional header + 64.
  const u64 at = pe + 24 + 64;
  if (at > image.size() - 4)
    throw tool_error("not a PE image: its optional header ends past the file");
  return at;
}

u32 pe_checksum(const std::vector<u8>& image) {
  const u64 field = pe_checksum_offset(image);
  // The field's four bytes count as zero wherever they lie: at an odd
  // offset (an odd e_lfanew) they share words with their neighbours.
  auto byte = [&](u64 i) -> u64 { return i - field < 4 ? 0 : image[i]; };
  u64 sum = 0;
  for (u64 i = 0; i < image.size(); i += 2) {
    u64 word = byte(i);
    if (i + 1 < image.size()) word |= byte(i + 1) << 8;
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
