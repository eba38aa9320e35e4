// The protected-mode image as the builder sees it: the bytes loaded from the
// file and the offsets, taken from the linked stub's symbols, that the
// headers point at.
#pragma once

#include <string>
#include <vector>

#include "elf64.h"
#include "hw/types.h"

namespace imagetool {

struct StubLayout {
  std::vector<u8> image;  // offsets 0 .. load_end: what the file carries
  u64 payload_offset = 0;
  // End of the code that runs while the self-move copies the image and
  // until it jumps into the copy: the move distance must reach past it.
  u64 move_code_end = 0;
  u32 input_len = 0;
  u32 output_len = 0;
  u64 kernel_total_size = 0;
  u64 text_start = 0;   // stub code after the payload
  u64 text_end = 0;     // end of code and read-only data (page-aligned)
  u64 data_start = 0;   // initialised data (page-aligned)
  u64 load_end = 0;     // end of the loaded bytes (512-aligned)
  u64 copy_span = 0;    // bytes the self-move copies (page-aligned)
  u64 memory_span = 0;  // end of the image's memory (page-aligned)
  u64 kernel_info = 0;
  u64 pe_entry = 0;
  u64 ia32_pe_entry = 0;
  u64 handover32 = 0;
  u64 handover64 = 0;
};

// Reads the linked stub: symbols, loaded bytes, the layout checks the
// headers rely on.
StubLayout read_stub_layout(const Elf64File& stub);

}  // namespace imagetool
