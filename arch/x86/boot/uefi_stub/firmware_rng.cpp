#include "efi/rng.h"
#include "firmware_services.h"
#include "protocol_calls.h"
#include "random_placement.h"

efi_status_t locate_firmware_rng(void** rng) {
  void* found = nullptr;
  const efi_status_t status =
      efi_locate_protocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &found);
  *rng = nullptr;
  if (status != EFI_SUCCESS) return status;
  // Firmware may hold the protocol with no interface: nothing to call.
  if (!found) return EFI_NOT_FOUND;
  *rng = found;
  return EFI_SUCCESS;
}

efi_status_t firmware_rng_bytes(u64 size, void* buffer) {
  void* rng = nullptr;
  const efi_status_t status = locate_firmware_rng(&rng);
  if (status != EFI_SUCCESS) return status;
  return efi_rng_get_rng(rng, nullptr, size, static_cast<u8*>(buffer));
}
