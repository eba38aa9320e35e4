// The UEFI roads the EFI test applications take (efi_app/): on OVMF ia32 the
// IA32 PE entry and the 32-bit handover entry, on OVMF x64 the 64-bit
// handover entry with the application's own boot_params. A road either
// boots the probe kernel core, which reports what it was handed, or ends in
// the firmware's Exit and comes back to the application, which goes on with
// its next road.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ovmf_boot.h"
#include "probe_report.h"
#include "test_programs.h"

namespace {

using boot_uefi::Booted;
using boot_uefi::OvmfMachine;
using qemu_harness::Ovmf;

constexpr uint64_t MIB = 1ull << 20;
constexpr uint64_t GIB = 1ull << 30;
constexpr uint64_t SIGNATURE_EL32 = 0x32334c45;      // "EL32"
constexpr uint64_t SIGNATURE_EL64 = 0x34364c45;      // "EL64"
constexpr uint64_t SETUP_HEADER_MAGIC = 0x53726448;  // "HdrS"

// fw booting from a FAT disk that holds the application as the
// removable-media default, the image, the roads file and `files`; started
// at once, so that several run side by side.
class AppBoot {
 public:
  AppBoot(const Ovmf& fw, const char* app, const char* boot_file,
          const std::string& roads, const std::vector<std::string>& extra = {},
          std::vector<std::pair<std::string, std::string>> files = {},
          const std::string& memory = "512")
      : dir_("uefi_app") {
    { std::ofstream(dir_.file("roads.txt")) << roads; }
    files.insert(files.end(), {{app, std::string("/EFI/BOOT/") + boot_file},
                               {BOOTIMAGE, "/bootimage"},
                               {dir_.file("roads.txt"), "/roads.txt"}});
    std::vector<std::string> args =
        boot_uefi::fat_drive(dir_, "esp.img", files);
    args.insert(args.end(), extra.begin(), extra.end());
    machine_ = std::make_unique<OvmfMachine>(fw, args, memory);
  }
  // Waits for QEMU to exit, or for `until` on the serial port.
  Booted finish(const std::string& until = "") {
    return machine_->finish(150, until);
  }

 private:
  qemu_harness::ScratchDir dir_;
  std::unique_ptr<OvmfMachine> machine_;
};

Booted boot_app(const Ovmf& fw, const char* app, const char* boot_file,
                const std::string& roads,
                const std::vector<std::string>& extra = {},
                std::vector<std::pair<std::string, std::string>> files = {},
                const std::string& until = "") {
  return AppBoot(fw, app, boot_file, roads, extra, std::move(files))
      .finish(until);
}

// What the application said of one road.
struct Road {
  bool entered = false;
  uint64_t boot_params = 0, pm = 0;
  std::string end;  // "exit", "returned", or "" (the road did not come back)
  uint64_t status = 0;
  std::string between;  // the serial output from the road's entry to its end
};

Road road_report(const std::string& serial, const std::string& road) {
  Road r;
  const std::string head = "efi-app: road " + road + " ";
  const size_t at = serial.find(head + "handle ");
  if (at == std::string::npos) return r;
  uint64_t handle, systab;
  r.entered = std::sscanf(serial.c_str() + at + head.size(),
                          "handle %" SCNx64 " systab %" SCNx64
                          " boot_params %" SCNx64 " pm %" SCNx64,
                          &handle, &systab, &r.boot_params, &r.pm) == 4;
  for (size_t end = serial.find(head, at + 1); end != std::string::npos;
       end = serial.find(head, end + 1)) {
    char word[16] = {};
    if (std::sscanf(serial.c_str() + end + head.size(), "%15s %" SCNx64, word,
                    &r.status) != 2)
      continue;
    if (std::string(word) != "exit" && std::string(word) != "returned")
      continue;
    r.end = word;
    r.between = serial.substr(at, end - at);
    break;
  }
  return r;
}

// The firmware's ACPI 2.0 root pointer as the application read it from the
// configuration tables on the entry64 road; 0 when it printed none.
uint64_t entry64_acpi20(const std::string& serial) {
  const std::string head = "efi-app: road entry64 acpi20 ";
  const size_t line = serial.find(head);
  uint64_t acpi20 = 0;
  if (line != std::string::npos)
    std::sscanf(serial.c_str() + line + head.size(), "%" SCNx64, &acpi20);
  return acpi20;
}

// The address of ia32_boot_page_tables in the protected-mode image.
uint64_t page_tables_offset() {
  FILE* p = popen(TEST_PROGRAM_NM " " BOOTSTUB_ELF, "r");
  if (!p) return 0;
  char line[256];
  uint64_t offset = 0;
  while (std::fgets(line, sizeof line, p)) {
    char type, name[128];
    uint64_t value;
    if (std::sscanf(line, "%" SCNx64 " %c %127s", &value, &type, name) == 3 &&
        std::string(name) == "ia32_boot_page_tables")
      offset = value;
  }
  pclose(p);
  return offset;
}

// The kernel core was entered on the 32-bit roads' own tables: the root
// after four directories and one pointer table in the image's
// ia32_boot_page_tables, 2 MiB leaves of 0x83 mapping the 4 GiB identity.
void expect_ia32_identity_map(const Booted& b, uint64_t pm) {
  const uint64_t tables = pm + page_tables_offset();
  ASSERT_GT(tables, pm);
  EXPECT_EQ(b.num("cr3") & ~0xfffull, tables + 0x5000);
  EXPECT_EQ(b.num("paging_levels"), 4u);
  // Accessed and dirty are the processor's to set.
  constexpr uint64_t KEEP = ~0x60ull;
  struct Walk {
    const char* address;
    uint64_t directory;  // which of the four
    uint64_t leaf;
  };
  for (const Walk& w :
       {Walk{"0x0", 0, 0x83}, Walk{"0xffe00000", 3, 0xffe00083}}) {
    SCOPED_TRACE(w.address);
    const std::vector<uint64_t> e = boot_uefi::page_walk(b, w.address);
    ASSERT_EQ(e.size(), 3u) << b.text(std::string("paging.walk.") + w.address);
    EXPECT_EQ(e[0] & KEEP, (tables + 0x4000) | 0x3);
    EXPECT_EQ(e[1] & KEEP, (tables + w.directory * 0x1000) | 0x3);
    EXPECT_EQ(e[2] & KEEP, w.leaf);
  }
}

// The probe ran under 32-bit firmware's hand-over.
void expect_ia32_handover(const Booted& b) {
  EXPECT_EQ(b.num("efi_info.efi_loader_signature"), SIGNATURE_EL32);
  EXPECT_EQ(b.text("efi_systab.signature"), "ok");
  EXPECT_EQ(b.num("efi_memmap_matches"), 1u);
  EXPECT_EQ(b.num("rflags_if"), 0u);
  const uint64_t phys = b.num("phys_load");
  EXPECT_EQ(phys % (2 * MIB), 0u);
  EXPECT_GE(phys, 16 * MIB);
  EXPECT_LT(phys + 16 * MIB, 4 * GIB);
  EXPECT_EQ(b.text("reloc"), "ok");
}

// A spoiled payload comes back to the application with EFI_LOAD_ERROR and
// the three messages; the application then boots the 32-bit handover road.
TEST(UefiRoads, Ia32CorruptPayloadReturnsThenHandover32Boots) {
  const Booted b =
      boot_app(qemu_harness::OVMF_IA32, EFI_APP_IA32, "BOOTIA32.EFI",
               "ia32_pe @corrupt\n"
               "handover32 console=ttyS0 probe.road=32\n");
  const Road corrupt = road_report(b.serial, "ia32_pe");
  ASSERT_TRUE(corrupt.entered) << b.serial;
  EXPECT_EQ(corrupt.end, "exit") << b.serial;
  EXPECT_EQ(corrupt.status, 0x80000001u);
  EXPECT_NE(corrupt.between.find(
                "EFI stub: WARNING: Decompression failed: Not a gzip file\n"
                "EFI stub: ERROR: Failed to decompress kernel\n"
                "EFI stub: ERROR: efi_stub_entry() failed!\n"),
            std::string::npos)
      << b.serial;

  const Road handover = road_report(b.serial, "handover32");
  ASSERT_TRUE(handover.entered) << b.serial;
  EXPECT_EQ(handover.end, "");
  ASSERT_TRUE(b.probe_done()) << b.serial;
  EXPECT_EQ(b.status, 33) << b.serial;
  EXPECT_EQ(b.num("rsi"), handover.boot_params);
  EXPECT_EQ(b.text("cmdline"), "console=ttyS0 probe.road=32");
  expect_ia32_handover(b);
  expect_ia32_identity_map(b, handover.pm);
}

TEST(UefiRoads, Ia32PeEntryBoots) {
  const Booted b = boot_app(qemu_harness::OVMF_IA32, EFI_APP_IA32,
                            "BOOTIA32.EFI", "ia32_pe\n");
  const Road r = road_report(b.serial, "ia32_pe");
  ASSERT_TRUE(r.entered) << b.serial;
  ASSERT_TRUE(b.probe_done()) << b.serial;
  EXPECT_EQ(b.status, 33) << b.serial;
  // The stub's own record.
  EXPECT_EQ(b.num("hdr.type_of_loader"), 0x21u);
  EXPECT_EQ(b.num("hdr.root_flags"), 1u);
  expect_ia32_handover(b);
  expect_ia32_identity_map(b, r.pm);
}

// 32-bit firmware reaches memory below 4 GiB only, and the 32-bit roads map
// no more: on a machine with RAM above 4 GiB, which the firmware's memory
// map and the e820 table made from it show, randomised placement keeps the
// kernel buffer below 4 GiB. Boots of both 32-bit roads, side by side.
TEST(UefiRoads, Ia32KernelBufferStaysBelow4GibWithRamAbove) {
  std::vector<std::unique_ptr<AppBoot>> boots;
  for (const char* roads : {"ia32_pe\n", "handover32 probe.road=32\n",
                            "ia32_pe\n", "handover32 probe.road=32\n"})
    boots.push_back(std::make_unique<AppBoot>(
        qemu_harness::OVMF_IA32, EFI_APP_IA32, "BOOTIA32.EFI", roads,
        std::vector<std::string>{"-cpu", "max", "-device", "virtio-rng-pci"},
        std::vector<std::pair<std::string, std::string>>{}, "6G"));
  for (auto& boot : boots) {
    const Booted b = boot->finish();
    ASSERT_TRUE(b.probe_done()) << b.serial;
    EXPECT_EQ(b.status, 33) << b.serial;
    EXPECT_EQ(b.num("hdr.loadflags") & 0x02, 0x02u);  // randomised
    uint64_t ram_above = 0;
    for (uint64_t i = 0; i < b.num("e820_entries"); ++i) {
      uint64_t addr = 0, size = 0;
      unsigned type = 0;
      const std::string entry = b.text("e820." + std::to_string(i));
      if (std::sscanf(entry.c_str(), "%" SCNx64 " %" SCNx64 " %u", &addr, &size,
                      &type) == 3 &&
          type == 1 && addr >= 4 * GIB)
        ram_above += size;
    }
    EXPECT_GE(ram_above, GIB) << b.serial;
    expect_ia32_handover(b);
  }
}

// Without long mode the IA32 entry gives EFI_UNSUPPORTED back at once.
TEST(UefiRoads, Ia32PeEntryWithoutLongMode) {
  const Booted b =
      boot_app(qemu_harness::OVMF_IA32, EFI_APP_IA32, "BOOTIA32.EFI",
               "ia32_pe\n", {"-cpu", "max,lm=off"}, {}, "efi-app: done");
  EXPECT_NE(b.serial.find("efi-app: done"), std::string::npos) << b.serial;
  const Road r = road_report(b.serial, "ia32_pe");
  ASSERT_TRUE(r.entered) << b.serial;
  EXPECT_EQ(r.end, "returned") << b.serial;
  EXPECT_EQ(r.status, 0x80000003u);
  EXPECT_FALSE(b.probe_done());
}

// The loader's own boot_params keeps its Secure Boot state, ramdisk fields,
// command line and header.
TEST(UefiRoads, Handover64KeepsTheLoadersRecord) {
  qemu_harness::ScratchDir dir("uefi_initrd");
  std::string initrd;
  for (int i = 0; i < 5000; ++i) initrd += static_cast<char>(i * 7 + i / 256);
  { std::ofstream(dir.file("initrd.img"), std::ios::binary) << initrd; }
  const Booted b =
      boot_app(qemu_harness::OVMF_X64, EFI_APP_X64, "BOOTX64.EFI",
               "handover64 @secure_boot=3 @initrd=\\initrd.img console=ttyS0 "
               "probe.road=64\n",
               {}, {{dir.file("initrd.img"), "/initrd.img"}});
  const Road r = road_report(b.serial, "handover64");
  ASSERT_TRUE(r.entered) << b.serial;
  ASSERT_TRUE(b.probe_done()) << b.serial;
  EXPECT_EQ(b.status, 33) << b.serial;
  EXPECT_EQ(b.num("rsi"), r.boot_params);

  uint64_t initrd_at = 0, initrd_size = 0;
  const size_t line = b.serial.find("efi-app: road handover64 initrd ");
  ASSERT_NE(line, std::string::npos) << b.serial;
  std::sscanf(b.serial.c_str() + line,
              "efi-app: road handover64 initrd %" SCNx64 " size %" SCNx64,
              &initrd_at, &initrd_size);
  EXPECT_EQ(b.num("initrd_addr"), initrd_at);
  EXPECT_EQ(b.num("initrd_size"), initrd.size());
  EXPECT_EQ(b.text("initrd_sha256"), qemu_harness::sha256_hex(initrd));
  EXPECT_EQ(b.num("secure_boot"), 3u);
  EXPECT_EQ(b.text("cmdline"), "console=ttyS0 probe.road=64");
  EXPECT_EQ(b.num("hdr.type_of_loader"), 0xffu);
  EXPECT_EQ(b.num("hdr.header"), SETUP_HEADER_MAGIC);
  EXPECT_EQ(b.num("efi_info.efi_loader_signature"), SIGNATURE_EL64);
  EXPECT_EQ(b.num("efi_memmap_matches"), 1u);
  EXPECT_EQ(b.text("reloc"), "ok");
}

// A boot-protocol loader on 64-bit firmware: efi_info names the system table
// and the final memory map, boot services are left, and the 64-bit entry
// finds the firmware's ACPI 2.0 root pointer through the configuration
// tables.
TEST(UefiRoads, Entry64FindsTheFirmwaresAcpi20Rsdp) {
  const std::string cmdline = "earlyprintk=serial,ttyS0,115200 probe.road=64";
  const Booted b = boot_app(qemu_harness::OVMF_X64, EFI_APP_X64, "BOOTX64.EFI",
                            "entry64 " + cmdline + "\n");
  const Road r = road_report(b.serial, "entry64");
  ASSERT_TRUE(r.entered) << b.serial;
  ASSERT_TRUE(b.probe_done()) << b.serial;
  EXPECT_EQ(b.status, 33) << b.serial;
  EXPECT_EQ(b.num("rsi"), r.boot_params);
  EXPECT_EQ(b.num("phys_load") % (2 * MIB), 0u);
  EXPECT_EQ(b.num("efi_info.efi_loader_signature"), SIGNATURE_EL64);
  EXPECT_EQ(b.text("efi_systab.signature"), "ok");

  const uint64_t acpi20 = entry64_acpi20(b.serial);
  ASSERT_NE(acpi20, 0u) << b.serial;
  EXPECT_EQ(b.num("acpi_rsdp_addr"), acpi20);
  EXPECT_EQ(b.num("rsdp_signature"), 1u);
  EXPECT_GE(b.num("rsdp_revision"), 2u);
  EXPECT_EQ(b.num("rsdp_checksum"), 1u);
  EXPECT_EQ(b.num("rsdp_ext_checksum"), 1u);
  // The early console shows no doubt about the EFI information.
  EXPECT_NE(b.serial.find("early console in extract_kernel"), std::string::npos)
      << b.serial;
  for (const char* text :
       {"No EFI environment detected.", "Error getting RSDP address.",
        "EFI config table not found."})
    EXPECT_EQ(b.serial.find(text), std::string::npos) << text;
  EXPECT_EQ(b.text("cmdline"), cmdline);
  EXPECT_EQ(b.text("reloc"), "ok");
}

// A loader's setup_data chain whose second record links back to the first:
// the 64-bit entry's readers of the chain stop after a bounded walk, so the
// firmware-table lookups behind the ACPI root pointer still end, the boot
// reaches the kernel core, and the probe's own report of the chain stops
// at 64 records with its one error.
TEST(UefiRoads, Entry64WithALoopingSetupDataChainBoots) {
  const std::string cmdline = "earlyprintk=serial,ttyS0,115200 probe.road=64";
  const Booted b = boot_app(qemu_harness::OVMF_X64, EFI_APP_X64, "BOOTX64.EFI",
                            "entry64 @setup_loop " + cmdline + "\n");
  const Road r = road_report(b.serial, "entry64");
  ASSERT_TRUE(r.entered) << b.serial;
  uint64_t first = 0, second = 0;
  const size_t loop = b.serial.find("efi-app: road entry64 setup_loop ");
  ASSERT_NE(loop, std::string::npos) << b.serial;
  std::sscanf(b.serial.c_str() + loop,
              "efi-app: road entry64 setup_loop %" SCNx64 " %" SCNx64, &first,
              &second);
  const uint64_t acpi20 = entry64_acpi20(b.serial);

  ASSERT_TRUE(b.probe_done()) << b.serial;
  EXPECT_EQ(b.text("error"), "setup_data chain longer than 64 records");
  EXPECT_EQ(b.num("errors"), 1u) << b.serial;
  EXPECT_EQ(b.num("rsi"), r.boot_params);
  EXPECT_EQ(b.num("efi_info.efi_loader_signature"), SIGNATURE_EL64);
  EXPECT_EQ(b.num("hdr.setup_data"), first);
  char at[32];
  for (int i = 0; i < 3; ++i) {
    std::snprintf(at, sizeof at, "0x%" PRIx64 " type=0x0 len=0x8",
                  i % 2 ? second : first);
    EXPECT_EQ(b.text("setup_data." + std::to_string(i)), at);
  }
  ASSERT_NE(acpi20, 0u) << b.serial;
  EXPECT_EQ(b.num("acpi_rsdp_addr"), acpi20);
  EXPECT_EQ(b.num("rsdp_checksum"), 1u);
  EXPECT_EQ(b.text("cmdline"), cmdline);
  EXPECT_EQ(b.text("reloc"), "ok");
}

}  // namespace
