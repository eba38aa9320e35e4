// Writes the boot image file: the PE32+ and boot-protocol headers around
// the setup area and the protected-mode image.
#pragma once

#include <string>
#include <vector>

#include "hw/types.h"
#include "image_layout.h"

namespace imagetool {

// Fixed places in the setup area.
inline constexpr u64 COMPAT_TABLE_OFFSET = 0x4000;
inline constexpr u64 VERSION_TEXT_OFFSET = 0x4500;
inline constexpr u64 SETUP_SIGNATURE_OFFSET = 0x4678;
inline constexpr u32 SETUP_SIGNATURE = 0x5a5aaa55;
inline constexpr u64 SETUP_AREA_SIZE = SETUP_SIGNATURE_OFFSET + 4;

struct ImageInputs {
  std::vector<u8> setup;  // the setup area as linked, SETUP_AREA_SIZE bytes
  StubLayout stub;
  std::string version_text;
};

struct ImageFacts {
  u64 pm_offset, setup_sects, syssize, init_size, needed_size, write_lead;
};

std::vector<u8> build_image(const ImageInputs& in, ImageFacts* facts);

}  // namespace imagetool
