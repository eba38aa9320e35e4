/*
 * Quiets PCI DMA in two passes over one list of handles. Drivers are disconnected first, while
 * bridges still forward the transfers a driver may need to shut down; only then do the bridges
 * lose bus mastering. A function that cannot be queried is skipped, and the loops go on.
 */
#include "pci_dma_quiesce.h"

#include "efi/boot_services.h"
#include "efi/pci_io.h"
#include "firmware_services.h"
#include "protocol_calls.h"
#include "stub_console.h"

namespace {

// Configuration-space registers, read and written as 16-bit words.
constexpr u32 PCI_COMMAND = 0x04;
constexpr u16 PCI_COMMAND_MASTER = 0x0004;
constexpr u32 PCI_CLASS_DEVICE = 0x0a;  // base class << 8 | sub-class
constexpr u16 PCI_CLASS_DISPLAY_VGA = 0x0300;
constexpr u16 PCI_CLASS_BRIDGE_PCI = 0x0604;

void* pci_io_of(efi_handle_t handle) {
  void* pci = nullptr;
  if (efi_handle_protocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &pci) !=
      EFI_SUCCESS)
    return nullptr;
  return pci;
}

bool read_word(void* pci, u32 offset, u16* value) {
  return efi_pci_io_config_read(pci, EfiPciIoWidthUint16, offset, 1, value) ==
         EFI_SUCCESS;
}

// First pass: the drivers of functions behind bridges let go of them.
void disconnect_function(efi_handle_t handle) {
  void* pci = pci_io_of(handle);
  if (!pci) return;
  u64 segment, bus, device, function;
  if (efi_pci_io_get_location(pci, &segment, &bus, &device, &function) !=
      EFI_SUCCESS)
    return;
  // Functions on bus 0 sit behind no PCI-to-PCI bridge, so the second pass would not cut them off;
  // their drivers stay connected.
  if (bus == 0) return;
  u16 class_word;
  if (!read_word(pci, PCI_CLASS_DEVICE, &class_word)) return;
  // Keeps the driver of a VGA display attached, so that console output through it can go on.
  if (class_word == PCI_CLASS_DISPLAY_VGA) return;
  // The two nulls select every driver managing the handle and all of its children.
  efi_disconnect_controller(handle, nullptr, nullptr);
}

// Second pass: no bridge forwards bus-master cycles any more.
void stop_bridge_mastering(efi_handle_t handle) {
  // Looked up afresh, since a disconnect in the first pass may have removed the interface from
  // this handle.
  void* pci = pci_io_of(handle);
  if (!pci) return;
  u16 class_word, command;
  if (!read_word(pci, PCI_CLASS_DEVICE, &class_word)) return;
  if (class_word != PCI_CLASS_BRIDGE_PCI) return;
  if (!read_word(pci, PCI_COMMAND, &command)) return;
  if (!(command & PCI_COMMAND_MASTER)) return;
  // Clears bit 2 alone and keeps the other enables: 0x0007 becomes 0x0003.
  command &= static_cast<u16>(~PCI_COMMAND_MASTER);
  if (efi_pci_io_config_write(pci, EfiPciIoWidthUint16, PCI_COMMAND, 1,
                              &command) != EFI_SUCCESS)
    stub_log("\0013ERROR: Failed to disable PCI busmastering\n");
}

}  // namespace

void quiesce_pci_dma() {
  efi_handle_list handles{};
  if (efi_locate_handle_buffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr,
                               &handles) != EFI_SUCCESS) {
    stub_log("\0013ERROR: Failed to locate PCI I/O handles\n");
    if (handles.buffer) efi_free_pool(handles.buffer);
    return;
  }
  for (u64 i = 0; i < handles.count; ++i) disconnect_function(handles.at(i));
  for (u64 i = 0; i < handles.count; ++i) stop_bridge_mastering(handles.at(i));
  // Frees just the handle array; the handles themselves belong to the firmware.
  efi_free_pool(handles.buffer);
}
