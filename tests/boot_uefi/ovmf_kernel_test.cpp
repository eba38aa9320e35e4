// The PE road under OVMF x64 started with QEMU's -kernel: the firmware loads
// the image as a PE application with the -append text as its load options,
// and the stub builds boot_params, places the kernel core at random, leaves
// boot services and enters the probe kernel core, which reports what it was
// handed. A PCI Express root port with a network function behind it shows
// whether the stub stopped bus mastering before it left.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ovmf_boot.h"

namespace {

using boot_uefi::Booted;
using boot_uefi::OvmfMachine;

constexpr uint64_t MIB = 1ull << 20;
constexpr uint64_t MEMORY = 512 * MIB;
constexpr uint64_t SIGNATURE_EL64 = 0x34364c45;  // "EL64"

std::vector<std::string> kernel_boot(const std::string& append) {
  return {"-kernel", BOOTIMAGE, "-append", append, "-cpu", "max", "-device",
          "virtio-rng-pci",
          // A root port with a network function behind it; the network
          // reaches nothing.
          "-device", "pcie-root-port,id=rp1,bus=pcie.0,chassis=1", "-device",
          "virtio-net-pci,bus=rp1,netdev=n0", "-netdev",
          "user,id=n0,restrict=on"};
}

// The bus-master bit the probe read for the one PCI-to-PCI bridge, or -1.
int bridge_bus_master(const Booted& b) {
  if (b.num("pci_class_matches") != 1) return -1;
  for (const auto& [key, value] : b.probe) {
    const size_t at = key.find(".bus_master");
    if (key.rfind("pci.", 0) == 0 && at != std::string::npos)
      return std::stoi(value);
  }
  return -1;
}

TEST(OvmfKernel, PeRoadRandomisesPlacementAndHandsOverTheFirmwaresState) {
  const std::string append = "efi=debug mem_encrypt=on probe.pci_class=0604";
  // Several boots side by side, to see them land in different places.
  std::vector<std::unique_ptr<OvmfMachine>> machines;
  for (int i = 0; i < 3; ++i)
    machines.push_back(std::make_unique<OvmfMachine>(qemu_harness::OVMF_X64,
                                                     kernel_boot(append)));
  std::set<std::pair<uint64_t, uint64_t>> places;
  for (auto& machine : machines) {
    const Booted b = machine->finish();
    ASSERT_TRUE(b.probe_done()) << b.serial;
    EXPECT_EQ(b.status, 33) << b.serial;
    // The record the stub built: four header values and the command line,
    // nothing of the image's own header.
    EXPECT_EQ(b.num("hdr.root_flags"), 1u);
    EXPECT_EQ(b.num("hdr.vid_mode"), 0xffffu);
    EXPECT_EQ(b.num("hdr.type_of_loader"), 0x21u);
    EXPECT_EQ(b.num("hdr.initrd_addr_max"), 0x7fffffffu);
    EXPECT_EQ(b.num("hdr.header"), 0u);
    EXPECT_EQ(b.num("hdr.version"), 0u);
    EXPECT_EQ(b.text("cmdline"), append);
    EXPECT_EQ(b.num("hdr.loadflags") & 0x02, 0x02u);   // randomised
    EXPECT_EQ(b.num("hdr.xloadflags") & 0x80, 0x80u);  // mem_encrypt=on
    // Boot services left with the snapshot table's map in efi_info, all of
    // the memory in e820, the 32-byte seed from the firmware's generator.
    EXPECT_EQ(b.num("efi_info.efi_loader_signature"), SIGNATURE_EL64);
    EXPECT_EQ(b.text("efi_systab.signature"), "ok");
    EXPECT_EQ(b.num("efi_memmap_matches"), 1u) << b.serial;
    EXPECT_LE(b.num("e820_ram_total"), MEMORY);
    EXPECT_GT(b.num("e820_ram_total"), MEMORY - 16 * MIB);
    EXPECT_EQ(b.num("efi_seed_table.size"), 32u);
    // 5-level paging, interrupts off, a 2 MiB-aligned buffer at or above
    // 16 MiB, a virtual offset below 1 GiB.
    EXPECT_EQ(b.num("paging_levels"), 5u);
    EXPECT_EQ(b.num("rflags_if"), 0u);
    const uint64_t phys = b.num("phys_load"), virt = b.num("virt_offset");
    EXPECT_EQ(phys % (2 * MIB), 0u);
    EXPECT_GE(phys, 16 * MIB);
    EXPECT_EQ(virt % (2 * MIB), 0u);
    EXPECT_GE(virt, 16 * MIB);
    EXPECT_LT(virt, 1024 * MIB);
    EXPECT_EQ(b.text("reloc"), "ok");
    // Without "efi=disable_early_pci_dma" the bridge keeps mastering.
    EXPECT_EQ(bridge_bus_master(b), 1) << b.serial;
    places.insert({phys, virt});
  }
  EXPECT_GT(places.size(), 1u);
}

TEST(OvmfKernel, NokaslrNo5lvlAndQuiescedBusMasters) {
  OvmfMachine machine(qemu_harness::OVMF_X64,
                      kernel_boot("nokaslr no5lvl efi=disable_early_pci_dma "
                                  "probe.pci_class=0604"));
  const Booted b = machine.finish();
  ASSERT_TRUE(b.probe_done()) << b.serial;
  EXPECT_EQ(b.status, 33) << b.serial;
  EXPECT_EQ(b.num("virt_offset"), 16 * MIB);
  EXPECT_EQ(b.num("hdr.loadflags") & 0x02, 0u);
  EXPECT_EQ(b.num("paging_levels"), 4u);
  EXPECT_EQ(b.num("phys_load") % (2 * MIB), 0u);
  EXPECT_GE(b.num("phys_load"), 16 * MIB);
  EXPECT_EQ(bridge_bus_master(b), 0) << b.serial;
}

}  // namespace
