#include "exit_boot.h"
#include "firmware_call.h"
#include "firmware_services.h"
#include "hw/cpu.h"
#include "pci_dma_quiesce.h"
#include "stub_option_state.h"

void halt_after_boot_services() {
  hw::cli();
  for (;;) hw::hlt();
}

namespace {

// A snapshot that will not be handed over: out of the configuration
// tables first, so that no table names freed memory.
void discard_installed_snapshot(memory_map_snapshot* map) {
  efi_install_configuration_table(&MEMORY_MAP_SNAPSHOT_TABLE_GUID, nullptr);
  efi_free_pool(map);
}

// The one refresh after a stale map key: the map again into the same
// record, whose spare room it must fit.
efi_status_t refresh_snapshot(memory_map_snapshot* map) {
  map->MemoryMapSize = map->capacity;
  const efi_status_t status = efi_get_memory_map(
      &map->MemoryMapSize, reinterpret_cast<efi_memory_desc_t*>(map + 1),
      &map->MapKey, &map->DescriptorSize, &map->DescriptorVersion);
  if (status == EFI_SUCCESS && !memory_map_stride_usable(map->DescriptorSize))
    return EFI_LOAD_ERROR;
  return status;
}

}  // namespace

efi_status_t leave_boot_services_with_retry(efi_handle_t handle, void* context,
                                            exit_boot_callback callback) {
  if (stub_option_state.disable_early_pci_dma) quiesce_pci_dma();

  memory_map_snapshot* map = nullptr;
  efi_status_t status = snapshot_memory_map(&map, true);
  if (status != EFI_SUCCESS) return status;

  status = callback(map, context);
  if (status != EFI_SUCCESS) {
    discard_installed_snapshot(map);
    return status;
  }

  boot_services_exit_called = 1;
  status = efi_exit_boot_services(handle, map->MapKey);
  if (status == EFI_INVALID_PARAMETER) {
    status = refresh_snapshot(map);
    if (status == EFI_SUCCESS) status = callback(map, context);
    if (status == EFI_SUCCESS)
      status = efi_exit_boot_services(handle, map->MapKey);
  }
  if (status != EFI_SUCCESS) halt_after_boot_services();
  hw::cli();
  return EFI_SUCCESS;
}
