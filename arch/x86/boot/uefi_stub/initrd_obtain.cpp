/*
 * Gets the initrd into memory and publishes its address and size as a configuration table. The
 * Load File 2 provider is tried first, and the files named in the load options are used only when
 * that reports not found. Whichever source succeeds fills one loaded_initrd, which is then
 * measured, recorded and installed. Until the table is installed this code owns the pages, so each
 * later failure releases them.
 */
#include "initrd_obtain.h"

#include "boot_measurement.h"
#include "config_table_lookup.h"
#include "efi/load_file.h"
#include "efi/memory_map.h"
#include "firmware_services.h"
#include "firmware_status.h"
#include "hw/phys.h"
#include "option_files_load.h"
#include "page_allocation.h"
#include "protocol_calls.h"
#include "stub_console.h"
#include "stub_option_state.h"

const efi_initrd_media_path initrd_media_device_path = {
    {{EFI_DEV_MEDIA, EFI_DEV_MEDIA_VENDOR, sizeof(efi_vendor_media_node)},
     KORVO_EFI_INITRD_MEDIA_GUID},
    {EFI_DEV_END_PATH, EFI_DEV_END_ENTIRE, sizeof(efi_device_path_t)}};

namespace {

constexpr efi_char16_t INITRD_OPTION[] = u"initrd=";
// The length is in bytes without the terminator: 7 characters of 2 bytes give 14.
constexpr u64 INITRD_OPTION_BYTES = sizeof INITRD_OPTION - sizeof(efi_char16_t);
static_assert(INITRD_OPTION_BYTES == 14);

struct loaded_initrd {
  u64 base = 0;
  u64 size = 0;
  u64 allocated = 0;  // bytes the pages were asked for
};

// The initrd from a Load File 2 provider on the initrd media device path.
// EFI_NOT_FOUND from the lookup or the allocation means there is none.
efi_status_t load_from_media_path(u64 hard_limit, loaded_initrd& initrd) {
  auto* path = reinterpret_cast<efi_device_path_t*>(
      const_cast<efi_initrd_media_path*>(&initrd_media_device_path));
  void* load_file2 = nullptr;
  // The lookup takes path by address, and both load calls below use path as the lookup left it.
  efi_status_t status = efi_locate_device_interface(
      &EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &load_file2);
  if (status != EFI_SUCCESS) return status;

  u64 size = 0;
  // A call without a buffer only asks for the size, so "buffer too small" is the one good answer
  // and even success counts as an error.
  if (efi_load_file(load_file2, path, false, &size, nullptr) !=
      EFI_BUFFER_TOO_SMALL)
    return EFI_LOAD_ERROR;
  u64 base = 0;
  status = alloc_pages_below(size, &base, hard_limit);
  if (status != EFI_SUCCESS) return status;
  // The second load call may rewrite size, so the amount requested is saved for releasing the
  // pages.
  const u64 allocated = size;
  if (efi_load_file(load_file2, path, false, &size, hw::phys<void>(base)) !=
      EFI_SUCCESS) {
    release_page_span(allocated, base);
    return EFI_LOAD_ERROR;
  }
  // Written only on success, so the fallback to the option files starts from zeros.
  initrd = {base, size, allocated};
  return EFI_SUCCESS;
}

efi_status_t failed(efi_status_t status) {
  stub_log("\0013ERROR: Failed to load initrd: 0x%lx\n", status);
  return status;
}

}  // namespace

efi_status_t obtain_initrd(void* loaded_image, u64 soft_limit, u64 hard_limit,
                           korvo_efi_initrd** out) {
  if (stub_option_state.noinitrd) return EFI_SUCCESS;

  loaded_initrd initrd;
  efi_status_t status = load_from_media_path(hard_limit, initrd);
  if (status == EFI_SUCCESS) {
    stub_log(
        "\0016Loaded initrd from KORVO_EFI_INITRD_MEDIA_GUID device path\n");
  } else if (efi_status_is_not_found(status)) {
    if (!loaded_image) return EFI_SUCCESS;
    status = load_files_named_in_options(
        loaded_image, INITRD_OPTION, INITRD_OPTION_BYTES, soft_limit,
        hard_limit, &initrd.base, &initrd.size);
    // These two statuses count as having no initrd, so the boot goes on without a table.
    if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY)
      return EFI_SUCCESS;
    if (status != EFI_SUCCESS) return failed(status);
    initrd.allocated = initrd.size;
    stub_log("\0016Loaded initrd from command line option\n");
  } else {
    // Any other provider failure ends here and does not fall back to the option files.
    return failed(status);
  }

  // Measuring is best effort: a failure only leaves out the message. An empty initrd is not
  // measured but still gets its table.
  if (initrd.size && record_boot_measurement(initrd.base, initrd.size,
                                             BOOT_EVENT_INITRD) == EFI_SUCCESS)
    stub_log("\0016Measured initrd data into PCR 9\n");

  void* table = nullptr;
  status = efi_allocate_pool(EfiLoaderData, sizeof(korvo_efi_initrd), &table);
  if (status != EFI_SUCCESS) {
    release_page_span(initrd.allocated, initrd.base);
    return failed(status);
  }
  auto* record = static_cast<korvo_efi_initrd*>(table);
  record->base = initrd.base;
  record->size = initrd.size;
  status =
      efi_install_configuration_table(&KORVO_EFI_INITRD_MEDIA_GUID, record);
  if (status != EFI_SUCCESS) {
    efi_free_pool(record);
    release_page_span(initrd.allocated, initrd.base);
    return failed(status);
  }
  if (out) *out = record;
  return EFI_SUCCESS;
}
