// The layout of a PE32+ image as its headers give it, checked against the
// file that holds it.
#pragma once

#include <vector>

#include "hw/types.h"

namespace imagetool {

struct PeLayout {
  u64 checksum_field;  // file offset of the optional header's CheckSum
  // The certificate table (data directory 4): a file offset and a size.
  u64 certificate_offset, certificate_size;
};

// Reads the headers of the PE32+ image in bytes and checks that the file
// holds them, the section table, every section's file bytes and every data
// directory's; throws tool_error naming what is not a PE32+ image or what
// lies past the end of the file.
PeLayout read_pe_layout(const std::vector<u8>& image);

}  // namespace imagetool
