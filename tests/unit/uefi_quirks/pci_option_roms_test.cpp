// collect_pci_option_roms: one record per ROM, in handle order, at the end
// of the setup_data chain; ROMs that cannot be copied leave nothing behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/setup_data.h"
#include "fake_pci_roms.h"
#include "firmware_quirks.h"
#include "firmware_test.h"
#include "hw/phys.h"

namespace {

using uefi_fake::FirmwareTest;
using uefi_fake::PciRomDevice;

// Checks collect_pci_option_roms with fake PCI devices. Each test adds devices to the firmware,
// puts a loader record at the head of the setup_data chain where one is needed, runs the
// collection and walks the chain behind that record. ROMs that qualify must appear as complete
// records; the others must leave the chain unchanged, with an error text in some cases.
constexpr u64 K = 1024;
constexpr u64 M = 1024 * K;

std::vector<u8> rom_bytes(u64 size, u8 seed) {
  std::vector<u8> rom(size);
  // Without the i / 251 term the pattern would repeat every 256 bytes, and a copy displaced by
  // that much would go unnoticed. The seed keeps two ROMs apart.
  for (u64 i = 0; i < size; ++i)
    rom[i] = static_cast<u8>(seed + i * 7 + i / 251);
  return rom;
}

// The records after `first` (the loader's record) in chain order; each is
// kept, since the kernel core owns it now.
std::vector<pci_setup_rom*> records_after(uefi_fake::Firmware& fw,
                                          const setup_data& first) {
  std::vector<pci_setup_rom*> out;
  // A link of 0 ends the chain, so a loader record with nothing behind it gives an empty list.
  for (u64 next = first.next; next;) {
    auto* r = hw::phys<pci_setup_rom>(next);
    out.push_back(r);
    fw.keep(r);
    next = r->data.next;
  }
  return out;
}

class OptionRoms : public FirmwareTest {};

TEST_P(OptionRoms, OneRecordPerRomInHandleOrder) {
  boot_params bp = {};
  // On the stack, yet the chain points to it, so it must stay in scope until the records have been
  // walked.
  setup_data loader = {0, SETUP_KIND_DTB, 0};
  bp.hdr.setup_data = hw::phys_addr(&loader);
  const std::vector<u8> rom64 = rom_bytes(64 * K, 1),
                        rom32 = rom_bytes(32 * K, 9);
  uefi_fake::add_pci_rom_device(fw(), {.vendor = 0x1af4,
                                       .device = 0x1000,
                                       .segment = 0,
                                       .bus = 0,
                                       .slot = 3,
                                       .function = 0,
                                       .rom = rom64});
  // A device without a ROM between two that have one: it must be skipped without ending the
  // collection or disturbing the order.
  uefi_fake::add_pci_rom_device(fw(), {.vendor = 0x8086, .device = 0x100e});
  // Slot 0x1f and function 7 are the highest values PCI allows, and segment and bus are not zero,
  // so a swapped or truncated field shows.
  uefi_fake::add_pci_rom_device(fw(), {.vendor = 0x10de,
                                       .device = 0x2204,
                                       .segment = 1,
                                       .bus = 0x41,
                                       .slot = 0x1f,
                                       .function = 7,
                                       .rom = rom32});

  collect_pci_option_roms(&bp);

  const std::vector<pci_setup_rom*> records = records_after(fw(), loader);
  ASSERT_EQ(records.size(), 2u);
  struct Want {
    u32 len;
    u16 vendor, devid;
    u64 segment, bus, device, function;
    const std::vector<u8>* rom;
  };
  // The length counts the ROM plus 48 bytes of record fields: 65536 + 48 = 65584 and 32768 + 48 =
  // 32816.
  const Want want[] = {{65584, 0x1af4, 0x1000, 0, 0, 3, 0, &rom64},
                       {32816, 0x10de, 0x2204, 1, 0x41, 0x1f, 7, &rom32}};
  for (size_t i = 0; i < 2; ++i) {
    const pci_setup_rom& r = *records[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(u32{r.data.type}, u32{SETUP_KIND_PCI_ROM});
    EXPECT_EQ(u32{r.data.len}, want[i].len);
    EXPECT_EQ(u32{r.vendor}, want[i].vendor);
    EXPECT_EQ(u32{r.devid}, want[i].devid);
    EXPECT_EQ(u64{r.pcilen}, want[i].rom->size());
    EXPECT_EQ(u64{r.segment}, want[i].segment);
    EXPECT_EQ(u64{r.bus}, want[i].bus);
    EXPECT_EQ(u64{r.device}, want[i].device);
    EXPECT_EQ(u64{r.function}, want[i].function);
    // Pool memory is not cleared by the firmware, so the padding has to be zeroed explicitly.
    EXPECT_EQ(r._pad[0] | r._pad[1] | r._pad[2] | r._pad[3], 0);
    // The ROM image follows directly after the fixed part of the record.
    const u8* data = reinterpret_cast<const u8*>(&r + 1);
    EXPECT_EQ(std::vector<u8>(data, data + want[i].rom->size()), *want[i].rom);
    // Loader data stays in place after boot services end, so the kernel can still read the record.
    EXPECT_EQ(fw().allocation_at(hw::phys_addr(&r))->memory_type,
              EfiLoaderData);
  }
  EXPECT_EQ(u64{records[1]->data.next}, 0u);
}

TEST_P(OptionRoms, RomsThatAreNotCopied) {
  const std::vector<u8> sixteen = rom_bytes(16 * M, 3);
  struct Case {
    const char* what;
    PciRomDevice function;
    bool copied;
    const char* message;
    bool no_pool = false;
  };
  // The size limit is inclusive: 16 MiB is copied, one byte more is not. Size 0, a missing image,
  // an oversized ROM and a failing GetLocation are skipped silently, whereas failed ID reads and a
  // failed allocation print an error. The ID reads come with a valid one-byte ROM, so nothing but
  // the read can be the cause.
  const std::vector<Case> cases = {
      {"exactly 16 MiB", {.vendor = 1, .device = 2, .rom = sixteen}, true, ""},
      {"one byte more",
       {.vendor = 1, .device = 2, .rom = sixteen, .rom_size = 16 * M + 1},
       false,
       ""},
      {"a ROM size of 0",
       {.vendor = 1, .rom = {1, 2}, .rom_size = 0},
       false,
       ""},
      {"no ROM image", {.vendor = 1, .rom_size = 4096}, false, ""},
      {"the vendor ID read fails",
       {.vendor = 1, .rom = {1}, .vendor_read = EFI_DEVICE_ERROR},
       false,
       "EFI stub: ERROR: Failed to read rom->vendor\r\n"},
      {"the device ID read fails",
       {.vendor = 1, .rom = {1}, .device_read = EFI_DEVICE_ERROR},
       false,
       "EFI stub: ERROR: Failed to read rom->devid\r\n"},
      {"GetLocation fails",
       {.vendor = 1, .rom = {1}, .location = EFI_UNSUPPORTED},
       false,
       ""},
      {"no pool for the record",
       {.vendor = 1, .rom = {1}},
       false,
       "EFI stub: ERROR: Failed to allocate memory for 'rom'\r\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new firmware for each case drops the previous case's device, console text and replaced
    // AllocatePool.
    start(uefi_fake::Firmware::Options{});
    uefi_fake::add_pci_rom_device(fw(), c.function);
    // Set after the device is added, so the failure is met by the collection itself.
    if (c.no_pool)
      fw().services.AllocatePool = [](u32, u64, void**) {
        return EFI_OUT_OF_RESOURCES;
      };
    boot_params bp = {};
    setup_data loader = {0, SETUP_KIND_DTB, 0};
    bp.hdr.setup_data = hw::phys_addr(&loader);
    collect_pci_option_roms(&bp);
    const std::vector<pci_setup_rom*> records = records_after(fw(), loader);
    // An assertion that stops the test, because records[0] is read next.
    ASSERT_EQ(records.size(), c.copied ? 1u : 0u);
    if (c.copied) {
      EXPECT_EQ(u32{records[0]->data.len}, 16 * M + 48);
      const u8* data = reinterpret_cast<const u8*>(records[0] + 1);
      EXPECT_TRUE(std::equal(sixteen.begin(), sixteen.end(), data));
    }
    EXPECT_EQ(fw().console_text(), c.message);
    // Every record that was not handed over was given back (the ledger
    // checks it when the firmware goes).
  }
}

TEST_P(OptionRoms, WithoutPciHandlesNothingHappens) {
  // No loader record here: the head of the chain is 0 and must still be 0 afterwards.
  boot_params bp = {};
  collect_pci_option_roms(&bp);
  EXPECT_EQ(u64{bp.hdr.setup_data}, 0u);
  EXPECT_EQ(fw().console_text(), "");
}

UEFI_FAKE_BOTH_WIDTHS(OptionRoms);

}  // namespace
