// The PE image checksum: the 16-bit one's-complement-style sum of the whole
// file with the CheckSum field taken as zero, folded, plus the file length.
#pragma once

#include <vector>

#include "hw/types.h"

namespace imagetool {

// File offset of the optional header's CheckSum field for the image in
// bytes (read through e_lfanew); throws tool_error when it is not a PE file.
u64 pe_checksum_offset(const std::vector<u8>& image);
u32 pe_checksum(const std::vector<u8>& image);
// Computes the checksum and stores it in the image.
void pe_update_checksum(std::vector<u8>& image);

}  // namespace imagetool
