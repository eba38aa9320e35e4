// Feeds arbitrary load options, as they are or wrapped in an EFI_LOAD_OPTION
// record, through the UEFI stub's conversion to the command line, the
// unwrap, the veto scan and the option parser, on a minimal 64-bit firmware
// whose pool allocations are heap blocks of exactly their size. The options
// lie in a heap block of exactly their length, so any read past them is a
// finding, as is a line over the limit, a pointer out of the options, or a
// pool block left behind other than the command line.
//
// Input layout: byte 0 bit 0 wraps the rest as the OptionalData of a record
// whose attributes come from byte 1 and whose FilePathListLength is off by
// (byte 2 % 3) - 1; without the bit the rest are the options themselves.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "efi/boot_services.h"
#include "efi/loaded_image.h"
#include "efi/simple_text.h"
#include "efi/system_table.h"
#include "firmware_call.h"
#include "stub_cmdline.h"
#include "stub_console.h"
#include "stub_option_state.h"

uintptr_t hw::sim_phys_base = 0;
// The stub's memcpy in host builds (its own file reports overlaps on the
// early console, which this target does not have).
EXTERN_C void* stub_memcpy(void* dst, const void* src, size_t n) {
  return __builtin_memcpy(dst, src, n);
}

// The firmware here is 64-bit: nothing goes through the 32-bit thunk.
EXTERN_C u32 thunk_to_ia32_firmware(u32, u32, u32, u32, u32, u32, u32, u32,
                                    u32) {
  __builtin_trap();
}

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

size_t live_pool_blocks = 0;

efi_status_t EFIAPI allocate_pool(u32, u64 size, void** buffer) {
  *buffer = std::malloc(size ? size : 1);
  ++live_pool_blocks;
  return EFI_SUCCESS;
}
efi_status_t EFIAPI free_pool(void* buffer) {
  std::free(buffer);
  --live_pool_blocks;
  return EFI_SUCCESS;
}
efi_status_t EFIAPI output_string(void*, const efi_char16_t* text) {
  while (*text) ++text;  // read it all
  return EFI_SUCCESS;
}

efi_boot_services<efi_w64> boot;
efi_simple_text_output_protocol<efi_w64> con_out;
efi_system_table<efi_w64> systab;

void attach_firmware() {
  boot.AllocatePool = allocate_pool;
  boot.FreePool = free_pool;
  con_out.OutputString = output_string;
  systab.BootServices = &boot;
  systab.ConOut = &con_out;
  firmware_systab = &systab;
  firmware_is_64bit = 1;
}

std::vector<uint8_t> wrapped(const uint8_t* data, size_t size) {
  const uint8_t attributes = size > 1 ? data[1] : 1;
  const int delta = size > 2 ? data[2] % 3 - 1 : 0;
  const uint8_t nodes[] = {4, 4, 6, 0, 'x', 0, 0x7f, 0xff, 4, 0};
  const uint16_t path = static_cast<uint16_t>(sizeof nodes + delta);
  std::vector<uint8_t> r = {attributes,
                            0,
                            0,
                            0,
                            static_cast<uint8_t>(path),
                            static_cast<uint8_t>(path >> 8),
                            'B',
                            0,
                            0,
                            0};
  r.insert(r.end(), nodes, nodes + sizeof nodes);
  if (size > 3) r.insert(r.end(), data + 3, data + size);
  return r;
}

}  // namespace

EXTERN_C efi_status_t record_boot_measurement(u64 data, u64 size, u32) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(data);
  unsigned sum = 0;
  for (u64 i = 0; i < size; ++i) sum += p[i];
  return sum ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EXTERN_C void parse_efifb_settings(const char* text) {
  check(std::strlen(text) < STUB_COMMAND_LINE_LIMIT);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  attach_firmware();
  stub_option_state = {};
  stub_loglevel = 5;

  const std::vector<uint8_t> bytes =
      (data[0] & 1) ? wrapped(data, size)
                    : std::vector<uint8_t>(data + 1, data + size);
  // The options in a block of exactly their size.
  uint8_t* options = bytes.empty()
                         ? nullptr
                         : static_cast<uint8_t*>(std::malloc(bytes.size()));
  if (options) std::memcpy(options, bytes.data(), bytes.size());

  void* unwrapped = options;
  u32 unwrapped_size = static_cast<u32>(bytes.size());
  unwrap_load_option_descriptor(&unwrapped, &unwrapped_size);
  if (unwrapped != options) {
    const uint8_t* p = static_cast<const uint8_t*>(unwrapped);
    check(unwrapped_size
              ? p > options && p + unwrapped_size == options + bytes.size()
              : !p);
  } else {
    check(unwrapped_size == bytes.size());
  }

  efi_loaded_image_protocol<efi_w64> image = {};
  image.LoadOptions = options;
  image.LoadOptionsSize = static_cast<u32>(bytes.size());
  char* line = load_options_to_utf8_cmdline(&image);
  check(line != nullptr);
  const size_t length = std::strlen(line);
  check(length <= STUB_COMMAND_LINE_LIMIT);
  check(!std::strchr(line, '\n'));

  const char* hit = find_kaslr_veto_word(line);
  check(hit == kaslr_veto_hit);
  if (hit) check(std::strstr(line, hit) != nullptr);
  check(scan_stub_cmdline_options(line) == EFI_SUCCESS);
  check(stub_option_state.mem_encrypt >= -1 &&
        stub_option_state.mem_encrypt <= 1);
  check(stub_loglevel == 4 || stub_loglevel == 5 || stub_loglevel == 10);

  // Only the command line stays.
  check(live_pool_blocks == 1);
  free_pool(line);
  std::free(options);
  return 0;
}
