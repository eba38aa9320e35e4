// init_size: the bytes a boot on the boot-protocol road needs from the
// aligned load address on. The image is moved to the end of that buffer and
// the kernel core is inflated at its start, so three things must hold:
//  - the moved stub code lies at or above output + needed_size;
//  - the inflater never overwrites payload bytes it has not read yet;
//  - the backward copy never overwrites the code that runs it: the image
//    moves by at least init_size - memory_span (output is never below the
//    load address), which must reach past move_code_end.
#pragma once

#include <vector>

#include "hw/types.h"
#include "image_layout.h"

namespace imagetool {

inline constexpr u64 KERNEL_ALIGN_2M = 0x200000;

u64 needed_size_of(const StubLayout& l);

// The largest lead of the inflater's output over its input: max over the
// inflation of (bytes written − bytes of the payload read, counting the
// gzip header). Input is fed one byte at a time, the least an inflater can
// have read for what it has written, so the bound holds for any inflater
// that reads ahead.
u64 inflate_write_lead(const std::vector<u8>& gzip_member,
                       u64 expected_output_len);

struct InitSize {
  u64 init_size;
  u64 needed_size;
  u64 write_lead;
};
InitSize compute_init_size(const StubLayout& l);
// Throws when init_size breaks any of the three relations.
void check_init_size(const StubLayout& l, u64 init_size, u64 write_lead);

}  // namespace imagetool
