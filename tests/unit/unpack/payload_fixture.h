// The payload constants the unpacker reads (payload_constants.h), pointed
// at a payload a test made from its own kernel core.
#pragma once

#include <vector>

#include "core_fixture.h"
#include "payload_constants.h"

namespace core_fixture {

// `payload`, the gzip member of `core` (kept alive by the caller), as the
// image's payload.
inline void use_payload(const Core& core, const std::vector<u8>& payload) {
  input_data = payload.data();
  input_len = static_cast<u32>(payload.size());
  output_len = static_cast<u32>(core.inflated.size());
  core_bss_offset = core.bss_offset;
}

// Back to an image without a payload.
inline void clear_payload() {
  input_data = nullptr;
  input_len = output_len = 0;
  kernel_total_size = core_bss_offset = 0;
}

}  // namespace core_fixture
