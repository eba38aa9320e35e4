// The fake firmware's PCI functions with option ROMs.
#include "fake_pci_roms.h"

#include <cstring>

#include "fake_internal.h"

namespace uefi_fake {

namespace {

// Firmware-owned pages holding `bytes` (kept until the firmware goes).
void* firmware_pages(Firmware& fw, const std::vector<u8>& bytes) {
  u64 address = 0;
  // Goes through the boot service, so the pages are a ledger entry like any caller's; the keep
  // below stops check_ledger from reporting them as a leak.
  if (fw.services.AllocatePages(AllocateAnyPages, EfiBootServicesData,
                                detail::pages_for(bytes.size()),
                                &address) != EFI_SUCCESS) {
    detail::fail("fake PCI: no pages for the ROM image");
    return nullptr;
  }
  fw.keep(address);
  std::memcpy(reinterpret_cast<void*>(address), bytes.data(), bytes.size());
  return reinterpret_cast<void*>(address);
}

}  // namespace

// The bindings capture f by value, so the caller may discard its description after this returns,
// and later changes to it have no effect on the device.
efi_handle_t add_pci_rom_device(Firmware& fw, const PciRomDevice& f) {
  // Without ROM bytes the image pointer is null and no allocation is tried, since a request for
  // zero pages would be refused.
  void* image = f.rom.empty() ? nullptr : firmware_pages(fw, f.rom);
  void* pci = fw.make_interface<efi_pci_io_protocol>([&](auto* p) {
    // A test can report a size that differs from the bytes actually held; by default the two
    // agree.
    p->RomSize = f.rom_size.value_or(f.rom.size());
    Firmware::put(p->RomImage, image);
    fw.bind(p->Pci.Read, "Pci.Read",
            [f](void*, u32 width, u32 offset, u64 count,
                void* buffer) -> efi_status_t {
              // Answers just a single 16-bit read of the vendor at offset 0 or the device at
              // offset 2. Each has its own scripted status, and a failing one leaves the buffer
              // untouched.
              if (width != EfiPciIoWidthUint16 || count != 1 || !buffer ||
                  (offset != 0 && offset != 2))
                return EFI_UNSUPPORTED;
              const efi_status_t status =
                  offset == 0 ? f.vendor_read : f.device_read;
              if (status != EFI_SUCCESS) return status;
              const u16 value = offset == 0 ? f.vendor : f.device;
              std::memcpy(buffer, &value, 2);
              return EFI_SUCCESS;
            });
    fw.bind(p->GetLocation, "GetLocation",
            [f](void*, u64* segment, u64* bus, u64* slot, u64* function) {
              if (f.location != EFI_SUCCESS) return f.location;
              *segment = f.segment;
              *bus = f.bus;
              *slot = f.slot;
              *function = f.function;
              return EFI_SUCCESS;
            });
  });
  const efi_handle_t handle = fw.new_handle();
  fw.install(handle, EFI_PCI_IO_PROTOCOL_GUID, pci);
  return handle;
}

}  // namespace uefi_fake
