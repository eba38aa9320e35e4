// The kernel command line from the image's load options (PE roads).
#include "boot_measurement.h"
#include "char_class.h"
#include "efi/memory_map.h"
#include "firmware_services.h"
#include "hw/phys.h"
#include "protocol_calls.h"
#include "stub_cmdline.h"
#include "stub_console.h"
#include "stub_format.h"

namespace {

bool high_surrogate(u32 unit) { return unit >= 0xd800 && unit <= 0xdbff; }
bool low_surrogate(u32 unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

// UTF-8 bytes of the text in the first `count` units, by the formatter's
// rules; a line over the limit is cut before its last blank outside double
// quotes (0 when there is none).
struct measured_text {
  u32 length;
  bool truncated;
};

measured_text measure_cmdline(const efi_char16_t* units, u32 count) {
  u32 bytes = 0;
  u32 cut = 0;
  bool quoted = false;
  for (u32 i = 0; i < count;) {
    const u32 unit = units[i];
    if (unit == 0 || unit == '\n') break;
    if (unit < 0x80) {
      if (unit == '"')
        quoted = !quoted;
      else if (!quoted && (char_class_table[unit] & CHAR_SPACE))
        cut = bytes;
      bytes += 1;
      i += 1;
    } else if (unit < 0x800) {
      bytes += 2;
      i += 1;
    } else if (high_surrogate(unit)) {
      if (i + 1 == count) break;  // its partner is missing: the text ends
      if (low_surrogate(units[i + 1])) {
        bytes += 4;
        i += 2;
      } else {
        bytes += 3;
        i += 1;
      }
    } else {
      bytes += 3;  // an unpaired low surrogate is written as U+FFFD
      i += 1;
    }
    if (bytes > STUB_COMMAND_LINE_LIMIT) return {cut, true};
  }
  return {bytes, false};
}

}  // namespace

char* load_options_to_utf8_cmdline(void* loaded_image) {
  const efi_loaded_image_view image = efi_loaded_image_fields(loaded_image);
  void* options = image.load_options;
  u32 size = options ? image.load_options_size : 0;

  if (size)
    record_boot_measurement(hw::phys_addr(options), size,
                            BOOT_EVENT_LOAD_OPTIONS);
  unwrap_load_option_descriptor(&options, &size);

  static const efi_char16_t no_text[1] = {0};
  const efi_char16_t* units =
      options ? static_cast<const efi_char16_t*>(options) : no_text;
  const measured_text text = measure_cmdline(units, options ? size / 2 : 0);
  if (text.truncated)
    stub_log(
        "\x01"
        "3"
        "ERROR: Command line is too long: truncated to %d bytes\n",
        static_cast<int>(text.length));

  void* buffer = nullptr;
  if (efi_failed(efi_allocate_pool(EfiLoaderData, text.length + 1, &buffer)))
    return nullptr;
  char* line = static_cast<char*>(buffer);
  snprintf(line, text.length + 1, "%.*ls", static_cast<int>(text.length),
           units);
  return line;
}
