// The fake firmware's PCI functions (fake_pci_functions.h).
#include "fake_pci_functions.h"

#include <cstring>

#include "efi/pci_io.h"

namespace uefi_fake {

namespace {

// Configuration access of `count` elements of 1 << width bytes.
efi_status_t access(PciFunction& f, u32 width, u32 offset, u64 count,
                    void* buffer, bool write) {
  // Widths above Uint64, such as the FIFO and fill variants, are refused, so the shift below
  // yields 1, 2, 4 or 8 bytes.
  if (width > EfiPciIoWidthUint64 || !buffer) return EFI_INVALID_PARAMETER;
  const u64 element = 1ull << width;
  // Dividing the space left avoids overflow in count * element. At offset 0xfc with 4-byte
  // elements 4 / 4 = 1 fits, so a count of 2 is refused.
  if (offset >= sizeof f.config || count > (sizeof f.config - offset) / element)
    return EFI_UNSUPPORTED;
  // Comes after the argument checks and before the loop, so a scripted failure changes nothing and
  // records no write.
  if (write ? f.fail_write : f.fail_read) return EFI_DEVICE_ERROR;
  u8* bytes = static_cast<u8*>(buffer);
  for (u64 i = 0; i < count; ++i) {
    u8* at = f.config + offset + i * element;
    if (write) {
      std::memcpy(at, bytes + i * element, element);
      // Starts at zero so that the upper bytes of a narrow element are zero in the record.
      u64 value = 0;
      std::memcpy(&value, at, element);
      f.writes.push_back({static_cast<u32>(offset + i * element), value});
    } else {
      std::memcpy(bytes + i * element, at, element);
    }
  }
  return EFI_SUCCESS;
}

}  // namespace

efi_handle_t install_pci_function(Firmware& fw, PciFunction& function) {
  // The bindings hold this pointer, not a copy, so changes a test makes to the configuration
  // bytes, location or failure flags show in the next call.
  PciFunction* f = &function;
  void* pci = fw.make_interface<efi_pci_io_protocol>([&](auto* p) {
    fw.bind(p->Pci.Read, "Pci.Read",
            [f](void*, u32 width, u32 offset, u64 count, void* buffer) {
              return access(*f, width, offset, count, buffer, false);
            });
    fw.bind(p->Pci.Write, "Pci.Write",
            [f](void*, u32 width, u32 offset, u64 count, void* buffer) {
              return access(*f, width, offset, count, buffer, true);
            });
    fw.bind(p->GetLocation, "GetLocation",
            [f](void*, u64* segment, u64* bus, u64* device,
                u64* function_number) -> efi_status_t {
              // The outputs stay unwritten on a scripted failure.
              if (f->fail_location) return EFI_DEVICE_ERROR;
              *segment = f->segment;
              *bus = f->bus;
              *device = f->device;
              *function_number = f->function;
              return EFI_SUCCESS;
            });
  });
  efi_handle_t handle = fw.new_handle();
  fw.install(handle, EFI_PCI_IO_PROTOCOL_GUID, pci);
  return handle;
}

}  // namespace uefi_fake
