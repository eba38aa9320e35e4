/*
 * Finds the firmware's random number protocol and fills a buffer from it; a failed lookup hands
 * its status back before any bytes are requested.
 */
#include "efi/rng.h"
#include "firmware_services.h"
#include "protocol_calls.h"
#include "random_placement.h"

efi_status_t locate_firmware_rng(void** rng) {
  *rng = nullptr;
  return efi_locate_protocol(&EFI_RNG_PROTOCOL_GUID, nullptr, rng);
}

efi_status_t firmware_rng_bytes(u64 size, void* buffer) {
  void* rng = nullptr;
  const efi_status_t status = locate_firmware_rng(&rng);
  if (status != EFI_SUCCESS) return status;
  // The null algorithm leaves the choice to the firmware.
  return efi_rng_get_rng(rng, nullptr, size, static_cast<u8*>(buffer));
}
