// PCI functions with option ROMs for the fake firmware: a PCI I/O protocol on
// its own handle with the vendor and device IDs in its configuration space, a
// location and an option ROM image (RomSize, RomImage).
#pragma once

#include <optional>
#include <vector>

#include "efi/pci_io.h"
#include "fake_firmware.h"

namespace uefi_fake {

struct PciRomDevice {
  u16 vendor = 0;
  u16 device = 0;
  u64 segment = 0, bus = 0, slot = 0, function = 0;
  // The ROM image, placed in firmware-owned pages; empty: RomImage is null.
  std::vector<u8> rom = {};
  // RomSize when it is to differ from the image's size.
  std::optional<u64> rom_size = std::nullopt;
  // Failures of the configuration reads at offsets 0 and 2, and of
  // GetLocation.
  efi_status_t vendor_read = EFI_SUCCESS;
  efi_status_t device_read = EFI_SUCCESS;
  efi_status_t location = EFI_SUCCESS;
};

// Installs the function's PCI I/O protocol on a new handle; returns the
// handle.
efi_handle_t add_pci_rom_device(Firmware& fw, const PciRomDevice& function);

}  // namespace uefi_fake
