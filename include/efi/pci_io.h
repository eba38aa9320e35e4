// The PCI I/O protocol (UEFI 2.10, section 14.4).
#pragma once

#include "efi/efi_types.h"

// Describes the firmware's per-device PCI interface, of which configuration-space access and the
// device's location have usable signatures. The accessor pairs are nested structures of two
// entries each, so they occupy two consecutive slots in the table. RomSize and RomImage at the end
// describe the option ROM image that firmware holds for the device.
inline constexpr efi_guid_t EFI_PCI_IO_PROTOCOL_GUID = {
    0x4cf5b200,
    0x68b8,
    0x4ca5,
    {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};

// The value is the base-2 logarithm of the access size. The count argument is in these units, not
// bytes: EfiPciIoWidthUint16 with a count of 4 moves 4 * 2 = 8 bytes.
enum efi_pci_io_width : u32 {
  EfiPciIoWidthUint8 = 0,
  EfiPciIoWidthUint16 = 1,
  EfiPciIoWidthUint32 = 2,
  EfiPciIoWidthUint64 = 3,
};

namespace efi_sig {
using PciIoConfigAccess = efi_status_t(void* self, u32 width, u32 offset,
                                       efi_uintn count, void* buffer);
using PciIoGetLocation = efi_status_t(void* self, efi_uintn* segment,
                                      efi_uintn* bus, efi_uintn* device,
                                      efi_uintn* function);
}  // namespace efi_sig

template <class W>
struct efi_pci_io_access {
  efi_fn<W, efi_unused_sig> Read;
  efi_fn<W, efi_unused_sig> Write;
};

// The same two slots as efi_pci_io_access, but with a callable signature; a separate type keeps
// the memory and I/O accessors uncallable by mistake.
template <class W>
struct efi_pci_io_config_access {
  efi_fn<W, efi_sig::PciIoConfigAccess> Read;
  efi_fn<W, efi_sig::PciIoConfigAccess> Write;
};

template <class W>
struct efi_pci_io_protocol {
  efi_fn<W, efi_unused_sig> PollMem;
  efi_fn<W, efi_unused_sig> PollIo;
  efi_pci_io_access<W> Mem;
  efi_pci_io_access<W> Io;
  efi_pci_io_config_access<W> Pci;
  efi_fn<W, efi_unused_sig> CopyMem;
  efi_fn<W, efi_unused_sig> Map;
  efi_fn<W, efi_unused_sig> Unmap;
  efi_fn<W, efi_unused_sig> AllocateBuffer;
  efi_fn<W, efi_unused_sig> FreeBuffer;
  efi_fn<W, efi_unused_sig> Flush;
  efi_fn<W, efi_sig::PciIoGetLocation> GetLocation;
  efi_fn<W, efi_unused_sig> Attributes;
  efi_fn<W, efi_unused_sig> GetBarAttributes;
  efi_fn<W, efi_unused_sig> SetBarAttributes;
  u64 RomSize;
  efi_ptr<W, void> RomImage;
};
// Two poll entries and two pairs come first, six slots in all: 6 * 8 = 48, or 6 * 4 = 24 in the
// 32-bit layout.
static_assert(__builtin_offsetof(efi_pci_io_protocol<efi_w64>, Pci) == 48);
static_assert(__builtin_offsetof(efi_pci_io_protocol<efi_w32>, Pci) == 24);
static_assert(__builtin_offsetof(efi_pci_io_protocol<efi_w64>, GetLocation) ==
              112);
static_assert(__builtin_offsetof(efi_pci_io_protocol<efi_w32>, GetLocation) ==
              56);
static_assert(__builtin_offsetof(efi_pci_io_protocol<efi_w64>, RomSize) == 144);
static_assert(__builtin_offsetof(efi_pci_io_protocol<efi_w32>, RomSize) == 72);
static_assert(__builtin_offsetof(efi_pci_io_protocol<efi_w64>, RomImage) ==
              152);
// RomSize stays 8 bytes wide in both layouts, so RomImage follows at 72 + 8 = 80.
static_assert(__builtin_offsetof(efi_pci_io_protocol<efi_w32>, RomImage) == 80);
