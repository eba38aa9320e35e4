// Load options that hold a whole EFI_LOAD_OPTION record (some boot managers
// pass the boot option itself): the command line is its OptionalData.
#include "stub_cmdline.h"
#include "stub_console.h"
#include "stub_option_state.h"

namespace {

// EFI_LOAD_OPTION: u32 attributes, u16 FilePathListLength, then the
// NUL-terminated UTF-16 description at this offset.
constexpr u32 DESCRIPTION_OFFSET = 6;
// Attribute bits a boot option may carry here: active, hidden and the
// category bits 8 to 12.
constexpr u32 ALLOWED_ATTRIBUTES = 0x1 | 0x8 | 0x1f00;
// A device-path node header: u8 type, u8 sub-type, u16 length.
constexpr u32 NODE_HEADER = 4;
constexpr u8 END_NODE_TYPE = 0x7f;  // of the type's low seven bits
constexpr u8 END_ENTIRE_PATH = 0xff;

u32 read16(const u8* p) { return p[0] | (p[1] << 8); }
u32 read32(const u8* p) { return read16(p) | (read16(p + 2) << 16); }

}  // namespace

void unwrap_load_option_descriptor(void** options, u32* size) {
  const u8* bytes = static_cast<const u8*>(*options);
  const u32 total = *size;
  if (!bytes || total < DESCRIPTION_OFFSET) return;
  if (read32(bytes) & ~ALLOWED_ATTRIBUTES) return;
  const u32 path_list_length = read16(bytes + 4);

  u32 at = DESCRIPTION_OFFSET;
  for (;;) {
    if (total - at < 2) return;
    const u32 unit = read16(bytes + at);
    at += 2;
    if (!unit) break;
  }
  const u32 description_end = at;

  for (;;) {
    if (total - at < NODE_HEADER) return;
    const u8 type = bytes[at];
    const u8 sub_type = bytes[at + 1];
    const u32 length = read16(bytes + at + 2);
    if (length < NODE_HEADER || length > total - at) return;
    at += length;
    if ((type & END_NODE_TYPE) == END_NODE_TYPE && sub_type == END_ENTIRE_PATH)
      break;
  }
  if (at - description_end != path_list_length) return;

  *size = total - at;
  *options = *size ? const_cast<u8*>(bytes + at) : nullptr;
  if (!stub_option_state.descriptor_warned) {
    stub_option_state.descriptor_warned = 1;
    stub_log(
        "\x01"
        "4"
        "WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION "
        "descriptor\n");
  }
  if (!stub_option_state.optional_data_warned) {
    stub_option_state.optional_data_warned = 1;
    stub_log(
        "\x01"
        "4"
        "WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
  }
}
