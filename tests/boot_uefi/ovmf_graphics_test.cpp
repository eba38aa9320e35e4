// The stub's graphics set-up and option-ROM copies on OVMF with the standard
// VGA, started with QEMU's -kernel: the mode the
// "video=efifb:" option asks for, the framebuffer the probe kernel core is
// handed against the VGA function's BAR that QMP reports, the mode list with
// its wait for a key sent through QMP, and a virtio network function's
// option ROM handed over as a setup_data record.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ovmf_boot.h"
#include "pci_query.h"
#include "probe_report.h"

namespace {

using boot_uefi::Booted;
using boot_uefi::OvmfMachine;

constexpr unsigned VGA_CLASS = 0x0300;
constexpr unsigned NET_SLOT = 5;  // where the virtio network function sits

std::vector<std::string> kernel_with_vga(const std::string& append) {
  return {"-kernel", BOOTIMAGE, "-append", append, "-vga", "std"};
}

// QEMU's option ROM for virtio network functions, from its firmware
// directories; empty when none is installed.
std::string virtio_net_rom() {
  for (const char* dir : {"/usr/lib/ipxe/qemu/", "/usr/share/qemu/"}) {
    const std::string path = std::string(dir) + "efi-virtio.rom";
    if (std::ifstream(path).good()) return path;
  }
  return "";
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The fields of every PCI ROM record the probe decoded: vendor, device,
// pcilen, segment, bus, device number, function, and the ROM's SHA-256.
struct RomRecord {
  uint64_t vendor = 0, devid = 0, pcilen = 0, segment = 0, bus = 0, device = 0,
           function = 0;
  std::string sha256;
};
std::vector<RomRecord> rom_records(const Booted& b) {
  std::vector<RomRecord> out;
  for (uint64_t n = 0; n < b.num("setup_data_count"); ++n) {
    const std::string at = "setup_data." + std::to_string(n);
    if (b.text(at).find(" type=0x3 ") == std::string::npos) continue;
    RomRecord r;
    std::istringstream in(b.text(at + ".pci_rom"));
    in >> std::hex >> r.vendor >> r.devid >> r.pcilen >> r.segment >> r.bus >>
        r.device >> r.function;
    r.sha256 = b.text(at + ".rom_sha256");
    out.push_back(r);
  }
  return out;
}

// A mode asked for by resolution: the mode the firmware sets, the
// framebuffer described as QMP sees the VGA function, and the virtio network
// function's ROM copied whole, under the identity QMP reports for it; on the
// 64-bit firmware and on the 32-bit one, side by side.
TEST(OvmfGraphics, ResolutionFramebufferAndOptionRom) {
  const std::string rom_file = virtio_net_rom();
  ASSERT_NE(rom_file, "") << "QEMU's efi-virtio.rom is not installed";
  const std::string rom = file_bytes(rom_file);
  std::vector<std::string> args = kernel_with_vga("video=efifb:1024x768");
  args.insert(args.end(),
              {"-device",
               "virtio-net-pci,netdev=n0,addr=" + std::to_string(NET_SLOT) +
                   ",romfile=" + rom_file,
               "-netdev", "user,id=n0,restrict=on"});
  struct Firmware {
    const char* name;
    const qemu_harness::Ovmf& fw;
    uint64_t signature;  // of efi_info
  };
  const Firmware firmwares[] = {{"x64", qemu_harness::OVMF_X64, 0x34364c45},
                                {"ia32", qemu_harness::OVMF_IA32, 0x32334c45}};
  std::vector<std::unique_ptr<OvmfMachine>> machines;
  for (const Firmware& f : firmwares)
    machines.push_back(std::make_unique<OvmfMachine>(f.fw, args));
  // The firmware assigns the BARs during its start; ask until it has, on
  // both machines in turn.
  std::vector<qemu_harness::Qmp*> controls;
  for (auto& machine : machines) controls.push_back(&machine->qemu().qmp());
  const std::vector<std::string> pci = qemu_harness::await_pci_bar(
      controls, VGA_CLASS, 0, std::chrono::seconds(90));
  for (size_t i = 0; i < machines.size(); ++i) {
    SCOPED_TRACE(firmwares[i].name);
    const long long framebuffer = qemu_harness::pci_bar_address(
        qemu_harness::pci_function_by_class(pci[i], VGA_CLASS), 0);
    const std::string net =
        qemu_harness::pci_function_at(pci[i], 0, NET_SLOT, 0);
    const Booted b = machines[i]->finish();
    ASSERT_TRUE(b.probe_done()) << b.serial;
    EXPECT_EQ(b.status, 33) << b.serial;
    EXPECT_EQ(b.num("efi_info.efi_loader_signature"), firmwares[i].signature);

    ASSERT_GT(framebuffer, 0);
    EXPECT_EQ(b.num("screen_info.orig_video_isVGA"), 0x70u);
    EXPECT_EQ(b.num("screen_info.lfb_base"), uint64_t(framebuffer));
    EXPECT_EQ(b.num("screen_info.lfb_width"), 1024u);
    EXPECT_EQ(b.num("screen_info.lfb_height"), 768u);
    EXPECT_EQ(b.num("screen_info.lfb_depth"), 32u);
    EXPECT_EQ(b.num("screen_info.lfb_linelength"), 4096u);
    EXPECT_EQ(b.num("screen_info.lfb_size"), 4096u * 768);
    // The firmware's blue-green-red layout, below 4 GiB.
    EXPECT_EQ(b.text("screen_info.colours"), "8/16 8/8 8/0 8/24");
    EXPECT_EQ(b.num("screen_info.capabilities"), 1u);
    EXPECT_EQ(b.num("screen_info.pages"), 1u);

    ASSERT_NE(net, "");
    std::vector<RomRecord> ours;
    for (const RomRecord& r : rom_records(b))
      if (r.bus == 0 && r.device == NET_SLOT && r.function == 0)
        ours.push_back(r);
    ASSERT_EQ(ours.size(), 1u) << b.serial;
    EXPECT_EQ(ours[0].vendor,
              uint64_t(qemu_harness::json_number(net, "vendor")));
    EXPECT_EQ(ours[0].devid,
              uint64_t(qemu_harness::json_number(net, "device")));
    EXPECT_EQ(ours[0].segment, 0u);
    EXPECT_EQ(ours[0].pcilen, rom.size());
    EXPECT_EQ(ours[0].sha256, qemu_harness::sha256_hex(rom));
  }
}

// "list": the modes on the serial console, a wait that a key sent through
// QMP ends well before its 10 seconds are up, and the current mode kept.
TEST(OvmfGraphics, ListWaitsForAKeyAndKeepsTheMode) {
  OvmfMachine machine(qemu_harness::OVMF_X64,
                      kernel_with_vga("video=efifb:list"));
  qemu_harness::Qemu& q = machine.qemu();
  const std::string prompt = "Press any key to continue (or wait 10 seconds)";
  ASSERT_TRUE(q.wait_for_serial(prompt, 120)) << q.serial();
  const auto shown = qemu_harness::Clock::now();
  // Still waiting two seconds later; the key ends the wait.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(q.serial().find("probe: start"), std::string::npos);
  EXPECT_TRUE(q.qmp().send_key("ret"));
  EXPECT_TRUE(q.wait_for_serial("probe: start", 6));
  EXPECT_LT(qemu_harness::Clock::now() - shown, std::chrono::seconds(8));
  const Booted b = machine.finish();
  ASSERT_TRUE(b.probe_done()) << b.serial;
  EXPECT_EQ(b.status, 33) << b.serial;

  const size_t head = b.serial.find("Available graphics modes are 0-");
  ASSERT_NE(head, std::string::npos) << b.serial;
  const unsigned last = std::stoul(b.serial.substr(head + 31));
  const size_t list = b.serial.find('\n', head) + 1;
  const std::string legend = "  * = current mode\n  - = unusable mode\n";
  EXPECT_EQ(b.serial.substr(list, legend.size()), legend);
  std::istringstream lines(b.serial.substr(list + legend.size()));
  std::string line, current;
  unsigned count = 0;
  bool has_1024x768 = false;
  while (std::getline(lines, line) && !line.empty()) {
    // "Mode %3u %c%c: Resolution %ux%u-%s"
    SCOPED_TRACE(line);
    unsigned number = ~0u, width = 0, height = 0;
    char format[16] = {};
    ASSERT_GT(line.size(), 24u);
    ASSERT_EQ(line.substr(0, 5), "Mode ");
    ASSERT_EQ(line.substr(11, 13), ": Resolution ");
    ASSERT_EQ(std::sscanf(line.substr(5, 3).c_str(), "%u", &number), 1);
    ASSERT_EQ(
        std::sscanf(line.c_str() + 24, "%ux%u-%15s", &width, &height, format),
        3);
    EXPECT_EQ(number, count);
    EXPECT_EQ(line[8], ' ');
    // The firmware's modes are all usable and blue-green-red.
    EXPECT_EQ(line[10], ' ');
    EXPECT_STREQ(format, "bgr");
    const std::string resolution =
        std::to_string(width) + "x" + std::to_string(height);
    if (line[9] == '*') {
      EXPECT_EQ(current, "") << "two current modes";
      current = resolution;
    } else {
      EXPECT_EQ(line[9], ' ');
    }
    has_1024x768 = has_1024x768 || resolution == "1024x768";
    ++count;
  }
  EXPECT_EQ(count, last + 1);
  EXPECT_TRUE(has_1024x768);
  EXPECT_EQ(line, "");
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, prompt);
  // The mode marked current is the one handed over.
  EXPECT_EQ(current, std::to_string(b.num("screen_info.lfb_width")) + "x" +
                         std::to_string(b.num("screen_info.lfb_height")));
}

}  // namespace
