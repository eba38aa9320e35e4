// collect_pci_option_roms: copies of the firmware's PCI option ROMs for the
// kernel core, one setup_data record each, in handle order.
#include "boot/setup_data.h"
#include "efi/boot_services.h"
#include "efi/memory_map.h"
#include "efi/pci_io.h"
#include "firmware_quirks.h"
#include "firmware_services.h"
#include "protocol_calls.h"
#include "setup_data_append.h"
#include "stub_console.h"

namespace {

constexpr u64 MAX_ROM_SIZE = 0x1000000;  // 16 MiB

// The record for one PCI function, or null (the failure already reported).
pci_setup_rom* build_rom_record(void* pci) {
  const efi_pci_rom_view rom = efi_pci_io_rom(pci);
  if (rom.size < 1 || rom.size > MAX_ROM_SIZE || !rom.image) return nullptr;

  void* memory = nullptr;
  if (efi_allocate_pool(EfiLoaderData, sizeof(pci_setup_rom) + rom.size,
                        &memory) != EFI_SUCCESS) {
    stub_log("\0013ERROR: Failed to allocate memory for 'rom'\n");
    return nullptr;
  }
  auto* record = static_cast<pci_setup_rom*>(memory);
  *record = {};
  record->data.type = SETUP_KIND_PCI_ROM;
  record->data.len =
      static_cast<u32>(rom.size + sizeof(pci_setup_rom) - sizeof(setup_data));
  record->data.next = 0;
  record->pcilen = rom.size;

  // The record is packed: the firmware writes into aligned locals.
  u16 vendor = 0, devid = 0;
  u64 segment = 0, bus = 0, device = 0, function = 0;
  const char* failure = nullptr;
  if (efi_pci_io_config_read(pci, EfiPciIoWidthUint16, 0, 1, &vendor) !=
      EFI_SUCCESS)
    failure = "\0013ERROR: Failed to read rom->vendor\n";
  else if (efi_pci_io_config_read(pci, EfiPciIoWidthUint16, 2, 1, &devid) !=
           EFI_SUCCESS)
    failure = "\0013ERROR: Failed to read rom->devid\n";
  if (failure) stub_log(failure);
  if (failure || efi_pci_io_get_location(pci, &segment, &bus, &device,
                                         &function) != EFI_SUCCESS) {
    efi_free_pool(record);
    return nullptr;
  }
  record->vendor = vendor;
  record->devid = devid;
  record->segment = segment;
  record->bus = bus;
  record->device = device;
  record->function = function;
  const u8* image = static_cast<const u8*>(rom.image);
  u8* romdata = reinterpret_cast<u8*>(record + 1);
  for (u64 i = 0; i < rom.size; ++i) romdata[i] = image[i];
  return record;
}

}  // namespace

void collect_pci_option_roms(boot_params* bp) {
  efi_handle_list handles = {};
  if (efi_locate_handle_buffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr,
                               &handles) != EFI_SUCCESS) {
    if (handles.buffer) efi_free_pool(handles.buffer);
    return;
  }
  for (u64 i = 0; i < handles.count; ++i) {
    void* pci = nullptr;
    if (efi_handle_protocol(handles.at(i), &EFI_PCI_IO_PROTOCOL_GUID, &pci) !=
        EFI_SUCCESS)
      continue;
    pci_setup_rom* record = build_rom_record(pci);
    // A chain that never ends takes no record; it is not handed over.
    if (record && !append_setup_data(bp, &record->data)) efi_free_pool(record);
  }
  efi_free_pool(handles.buffer);
}
