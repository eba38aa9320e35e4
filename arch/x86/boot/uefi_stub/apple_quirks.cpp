// apply_apple_quirks: Apple firmware's device properties for the kernel
// core, and the OS announcement some MacBook Pro models need.
#include "efi/memory_map.h"
#include "efi/vendor_protocols.h"
#include "firmware_call.h"
#include "firmware_quirks.h"
#include "firmware_services.h"
#include "protocol_calls.h"
#include "setup_data_append.h"
#include "stub_console.h"

namespace {

// A blob that keeps growing between the size query and the copy is given up
// after this many tries.
constexpr unsigned PROPERTIES_TRIES = 8;

// Texts in place, not pointers: the stub links without dynamic relocations.
constexpr char os_id_mac_models[][16] = {
    "MacBookPro11,3", "MacBookPro11,5", "MacBookPro13,3", "MacBookPro14,3",
    "MacBookPro15,1", "MacBookPro15,3", "MacBookPro16,1", "MacBookPro16,4",
};

bool same_text(const char* a, const char* b) {
  for (; *a && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

void copy_device_properties(boot_params* bp) {
  void* protocol = nullptr;
  if (efi_locate_protocol(&DEVICE_PROPERTIES_PROTOCOL_GUID, nullptr,
                          &protocol) != EFI_SUCCESS)
    return;
  if (efi_device_properties_version(protocol) != DEVICE_PROPERTIES_VERSION) {
    stub_log("\0013ERROR: Unsupported properties proto version\n");
    return;
  }
  u32 size = 0;
  efi_device_properties_get_all(protocol, nullptr, &size);
  for (unsigned tries = 0; size != 0 && tries < PROPERTIES_TRIES; ++tries) {
    void* memory = nullptr;
    if (efi_allocate_pool(EfiLoaderData, u64{size} + sizeof(setup_data),
                          &memory) != EFI_SUCCESS) {
      stub_log("\0013ERROR: Failed to allocate memory for 'properties'\n");
      return;
    }
    auto* record = static_cast<setup_data*>(memory);
    const efi_status_t status = efi_device_properties_get_all(
        protocol, setup_data_payload(record), &size);
    if (status == EFI_BUFFER_TOO_SMALL) {
      efi_free_pool(record);
      continue;
    }
    // Only a blob the firmware delivered is handed over.
    if (status == EFI_SUCCESS) {
      *record = {0, SETUP_KIND_DEVICE_PROPS, size};
      if (append_setup_data(bp, record)) return;
    }
    efi_free_pool(record);
    return;
  }
}

bool model_needs_os_id(const char* name) {
  for (const char* model : os_id_mac_models)
    if (same_text(name, model)) return true;
  return false;
}

void announce_os() {
  const char* name = smbios_system_product_name();
  if (!name || !model_needs_os_id(name)) return;
  void* set_os = nullptr;
  if (efi_locate_protocol(&SET_OS_PROTOCOL_GUID, nullptr, &set_os) !=
      EFI_SUCCESS)
    return;
  const u64 version = efi_apple_set_os_version(set_os);
  if (version >= 2 &&
      efi_apple_report_os_vendor(set_os, "Apple Inc.") != EFI_SUCCESS)
    stub_log("\0013ERROR: Failed to set OS vendor via apple_set_os\n");
  if (version >= 1 &&
      efi_apple_report_os_version(set_os, "Mac OS X 10.9") != EFI_SUCCESS)
    stub_log("\0013ERROR: Failed to set OS version via apple_set_os\n");
}

}  // namespace

void apply_apple_quirks(boot_params* bp) {
  if (!firmware_vendor_is(u"Apple")) return;
  copy_device_properties(bp);
  if (!firmware_is_64bit) return;
  announce_os();
}
