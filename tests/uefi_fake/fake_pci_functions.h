// PCI functions behind the fake firmware's PCI I/O protocol: each has 256
// bytes of configuration space and a location, and can be told to fail its
// location query, its reads or its writes.
//
//   uefi_fake::PciFunction nic;
//   nic.bus = 2;
//   nic.set_word(0x0a, 0x0200);
//   efi_handle_t h = uefi_fake::install_pci_function(fw, nic);
#pragma once

#include <vector>

#include "efi/efi_types.h"
#include "fake_firmware.h"

namespace uefi_fake {

struct PciFunction {
  u64 segment = 0, bus = 0, device = 0, function = 0;
  u8 config[256] = {};
  bool fail_location = false;
  bool fail_read = false;
  bool fail_write = false;
  // Successful configuration writes: offset and the value written (each
  // element of a wider or repeated access counts as one write).
  struct Write {
    u32 offset;
    u64 value;
  };
  std::vector<Write> writes;

  u16 word(u32 offset) const {
    return static_cast<u16>(config[offset] | config[offset + 1] << 8);
  }
  void set_word(u32 offset, u16 value) {
    config[offset] = static_cast<u8>(value);
    config[offset + 1] = static_cast<u8>(value >> 8);
  }
};

// Installs the PCI I/O protocol for `function` on a new handle (which is
// returned); `function` must outlive the firmware.
efi_handle_t install_pci_function(Firmware& fw, PciFunction& function);

}  // namespace uefi_fake
