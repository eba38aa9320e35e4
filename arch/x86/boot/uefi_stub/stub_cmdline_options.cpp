// The UEFI stub's own options.
#include "cmdline_tokens.h"
#include "efi/memory_map.h"
#include "firmware_services.h"
#include "graphics_output_setup.h"
#include "stub_cmdline.h"
#include "stub_console.h"
#include "stub_memcpy.h"
#include "stub_option_state.h"
#include "stub_string.h"

namespace {

// Thresholds of the levelled printer the options choose.
constexpr s32 LOGLEVEL_QUIET = 4;
constexpr s32 LOGLEVEL_DEBUG = 10;

constexpr char EFIFB_PREFIX[] = "efifb:";

// An "efi" list, applied element by element.
void apply_efi_list(const char* list) {
  stub_options& o = stub_option_state;
  // Both this flag and the next are assigned, not just set, so each "efi" list decides them anew:
  // after "efi=nochunk efi=debug" nochunk is 0.
  o.nochunk = parse_option_str(list, "nochunk");
  o.nosoftreserve = parse_option_str(list, "nosoftreserve");
  if (parse_option_str(list, "disable_early_pci_dma"))
    o.disable_early_pci_dma = 1;
  // Tested after the positive word, so this one wins when a list holds both; with neither, the
  // earlier value stays.
  if (parse_option_str(list, "no_disable_early_pci_dma"))
    o.disable_early_pci_dma = 0;
  if (parse_option_str(list, "debug")) stub_loglevel = LOGLEVEL_DEBUG;
}

void apply_option(const char* param, const char* val) {
  stub_options& o = stub_option_state;
  if (!strcmp(param, "nokaslr")) {
    o.nokaslr = 1;
  } else if (!strcmp(param, "quiet")) {
    stub_loglevel = LOGLEVEL_QUIET;
  } else if (!strcmp(param, "noinitrd")) {
    o.noinitrd = 1;
  } else if (!strcmp(param, "no5lvl")) {
    o.no5lvl = 1;
  } else if (!strcmp(param, "mem_encrypt")) {
    // A bare "mem_encrypt" leaves the setting as it was; if a list names both words, "on" wins.
    if (!val) return;
    if (parse_option_str(val, "on"))
      o.mem_encrypt = 1;
    else if (parse_option_str(val, "off"))
      o.mem_encrypt = -1;
  } else if (!strcmp(param, "efi")) {
    if (val) apply_efi_list(val);
  } else if (!strcmp(param, "video")) {
    // sizeof counts the NUL, hence the - 1: six characters are compared and skipped, and only the
    // text after "efifb:" is passed on.
    if (val && !strncmp(val, EFIFB_PREFIX, sizeof EFIFB_PREFIX - 1))
      parse_efifb_settings(val + sizeof EFIFB_PREFIX - 1);
  }
}

}  // namespace

efi_status_t scan_stub_cmdline_options(const char* cmdline) {
  if (!cmdline) return EFI_SUCCESS;
  // The limit bounds the read even if no NUL follows; the copy needs one more byte for its own
  // terminator.
  const size_t length = strnlen(cmdline, STUB_COMMAND_LINE_LIMIT);
  void* buffer = nullptr;
  const efi_status_t status =
      efi_allocate_pool(EfiLoaderData, length + 1, &buffer);
  if (efi_failed(status)) return status;
  char* copy = static_cast<char*>(buffer);
  memcpy(copy, cmdline, length);
  copy[length] = '\0';

  // Tokens are taken from the writable copy, so the caller's line stays unchanged.
  char* cursor = skip_spaces(copy);
  while (*cursor) {
    char* param;
    char* val;
    cursor = next_arg(cursor, &param, &val);
    // Only a "--" without a value ends the scan; leaving by break still reaches the release of the
    // copy.
    if (!val && !strcmp(param, "--")) break;
    apply_option(param, val);
  }
  efi_free_pool(copy);
  return EFI_SUCCESS;
}
