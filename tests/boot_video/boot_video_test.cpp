// The setup's video mode selection on a real BIOS: SeaBIOS with the
// standard VGA, QEMU's -kernel loader turning "vga=" into hdr.vid_mode, and
// the probe kernel core reporting the screen_info it was handed. Keys for
// the menu and the VGA device's framebuffer address go through QMP.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "firmware.h"
#include "pci_query.h"
#include "probe_report.h"
#include "qemu_machine.h"

namespace {

using qemu_harness::Clock;
using qemu_harness::Qemu;
using qemu_harness::Qmp;

constexpr const char* kConsole = "earlyprintk=serial,ttyS0,115200";
constexpr int kBootSeconds = 120;
constexpr unsigned VGA_CLASS = 0x0300;

// One key press; the guest takes it before the next one.
void press(Qmp& qmp, const std::string& qcode) {
  EXPECT_TRUE(qmp.send_key(qcode)) << qcode;
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

// QEMU's key name for a menu or mode character.
std::string qcode(char c) {
  if (c == '\r') return "ret";
  return std::string(1, c);
}

unsigned long long num(const std::map<std::string, std::string>& kv,
                       const std::string& key) {
  auto it = kv.find(key);
  EXPECT_NE(it, kv.end()) << key;
  return it == kv.end() ? ~0ull : std::stoull(it->second, nullptr, 0);
}

// Enter at the menu's first question, once it waits for a key: the menu
// drains the keyboard after its question, so a key that came too early is
// lost and Enter is sent again.
bool open_menu(Qemu& q, Qmp& qmp) {
  if (!q.wait_for_serial("or wait 30 sec", kBootSeconds)) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int attempt = 0; attempt < 4; ++attempt) {
    press(qmp, "ret");
    if (q.wait_for_serial("Enter a video mode or \"scan\"", 6)) return true;
  }
  return false;
}

class BootVideo : public ::testing::Test {
 protected:
  // A machine with the standard VGA and the exit device.
  std::vector<std::string> machine(const std::string& cmdline,
                                   bool exit_device = true) {
    std::vector<std::string> args = {"-machine",    "pc",   "-cpu",
                                     "qemu64",      "-m",   "512M",
                                     "-nodefaults", "-vga", "std"};
    for (const std::string& a :
         qemu_harness::seabios_kernel(BOOTIMAGE, cmdline))
      args.push_back(a);
    if (exit_device)
      args.insert(args.end(),
                  {"-device", "isa-debug-exit,iobase=0xf4,iosize=4"});
    return args;
  }
  // Boot to the probe's report; its key=value lines.
  std::map<std::string, std::string> finish(Qemu& q) {
    EXPECT_EQ(q.wait_exit(kBootSeconds), 33) << q.serial();
    return qemu_harness::probe_lines(q.serial());
  }
};

TEST_F(BootVideo, ExtendedVgaModeGives80x50) {
  Qemu q(machine(std::string("vga=0x0f01 ") + kConsole));
  auto kv = finish(q);
  EXPECT_EQ(num(kv, "hdr.vid_mode"), 0x0f01u);
  EXPECT_EQ(num(kv, "screen_info.orig_video_cols"), 80u);
  EXPECT_EQ(num(kv, "screen_info.orig_video_lines"), 50u);
  EXPECT_EQ(num(kv, "screen_info.orig_video_isVGA"), 1u);
  EXPECT_EQ(num(kv, "screen_info.orig_video_mode"), 3u);
  EXPECT_EQ(num(kv, "screen_info.lfb_base"), 0u);
}

TEST_F(BootVideo, TextIsKeptAcrossTheModeChange) {
  // Without the exit device the probe halts once it has reported.
  Qemu q(machine(std::string("vga=0x0f01 ") + kConsole, false));
  ASSERT_TRUE(q.wait_for_serial("probe: done", kBootSeconds)) << q.serial();
  const std::vector<std::string> rows = q.text_rows(80, 50);
  ASSERT_EQ(rows.size(), 50u);
  // The firmware's lines, saved before the switch to 80x50 and written
  // back; the stub's console goes on below them from the cursor recorded
  // after the restore.
  std::string screen;
  for (const std::string& r : rows) screen += r + "\n";
  EXPECT_EQ(rows[0].rfind("SeaBIOS", 0), 0u) << screen;
  EXPECT_EQ(rows[1], "Booting from ROM...") << screen;
  // A BIOS boot's RSDP search says first that there is no EFI information.
  EXPECT_EQ(rows[2], "No EFI environment detected.") << screen;
  EXPECT_EQ(rows[3], "early console in extract_kernel") << screen;
}

TEST_F(BootVideo, VesaModeDescribesTheFramebuffer) {
  struct Case {
    const char* vga;
    unsigned width, height, depth;
  } cases[] = {
      {"0x311", 640, 480, 16},
      {"0x318", 1024, 768, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vga);
    Qemu q(machine(std::string("vga=") + c.vga + " " + kConsole));
    // The firmware assigns the BAR during its start; ask until it has.
    ASSERT_TRUE(q.qmp().ok());
    const long long bar = qemu_harness::await_pci_bar(q.qmp(), VGA_CLASS, 0,
                                                      std::chrono::seconds(60));
    ASSERT_GT(bar, 0);
    ASSERT_LT(bar, 0xffffffffll);
    auto kv = finish(q);
    EXPECT_EQ(num(kv, "hdr.vid_mode"), std::stoull(c.vga, nullptr, 16));
    EXPECT_EQ(num(kv, "screen_info.orig_video_isVGA"), 0x23u);
    EXPECT_EQ(num(kv, "screen_info.lfb_width"), c.width);
    EXPECT_EQ(num(kv, "screen_info.lfb_height"), c.height);
    EXPECT_EQ(num(kv, "screen_info.lfb_depth"), c.depth);
    EXPECT_EQ(num(kv, "screen_info.lfb_linelength"),
              c.width * ((c.depth + 7) / 8));
    EXPECT_EQ(num(kv, "screen_info.lfb_base"),
              static_cast<unsigned long long>(bar));
    EXPECT_GT(num(kv, "screen_info.lfb_size"), 0u);
    // A VGA card was found before the mode was set.
    EXPECT_EQ(num(kv, "screen_info.orig_video_cols"), 80u);
  }
}

struct MenuEntry {
  char key;
  unsigned id;
  unsigned x;
  std::string resolution;
  std::string card;
};

// The menu's entries: each line holds up to three of 25 characters,
// "%c %03X %4dx%-7s %-6s".
std::vector<MenuEntry> menu_entries(const std::string& listing) {
  std::vector<MenuEntry> out;
  std::istringstream in(listing);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (size_t at = 0; at + 20 <= line.size(); at += 25) {
      const std::string chunk = line.substr(at, 25);
      unsigned id = 0, x = 0;
      char resolution[16] = {}, card[16] = {};
      if (std::sscanf(chunk.c_str() + 2, "%x %ux%15s %15s", &id, &x, resolution,
                      card) != 4)
        continue;
      out.push_back({chunk[0], id, x, resolution, card});
    }
  }
  return out;
}

TEST_F(BootVideo, AskShowsTheMenuAndSetsTheChosenMode) {
  Qemu q(machine(std::string("vga=ask ") + kConsole));
  Qmp& qmp = q.qmp();
  ASSERT_TRUE(qmp.ok());
  ASSERT_TRUE(open_menu(q, qmp)) << q.serial();
  const std::string prompt = "Enter a video mode or \"scan\"";
  const std::string out = q.serial();
  const size_t from = out.find("Mode: Resolution:");
  ASSERT_NE(from, std::string::npos) << out;
  const std::string listing = out.substr(from, out.find(prompt) - from);
  const std::vector<MenuEntry> entries = menu_entries(listing);
  // The VGA card's seven text modes first, then VESA modes.
  ASSERT_GT(entries.size(), 7u) << listing;
  EXPECT_EQ(entries[0].id, 0xf00u);
  EXPECT_EQ(entries[1].resolution, "50");
  EXPECT_EQ(entries[6].id, 0xf07u);
  // Pick 800x600 at 24 bits per pixel by its menu character.
  int chosen = -1;
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].card == "VESA" && entries[i].x == 800 &&
        entries[i].resolution == "600x24" && entries[i].key != ' ')
      chosen = int(i);
  ASSERT_GE(chosen, 0) << listing;
  EXPECT_EQ(entries[chosen].key,
            chosen < 10 ? '0' + chosen : 'a' + (chosen - 10));
  press(qmp, qcode(entries[chosen].key));
  press(qmp, "ret");
  auto kv = finish(q);
  EXPECT_EQ(num(kv, "hdr.vid_mode"), unsigned(chosen));
  EXPECT_EQ(num(kv, "screen_info.orig_video_isVGA"), 0x23u);
  EXPECT_EQ(num(kv, "screen_info.lfb_width"), 800u);
  EXPECT_EQ(num(kv, "screen_info.lfb_height"), 600u);
  EXPECT_EQ(num(kv, "screen_info.lfb_depth"), 24u);
}

TEST_F(BootVideo, ScanListsTheModesTheBiosAccepts) {
  Qemu q(machine(std::string("vga=ask ") + kConsole));
  Qmp& qmp = q.qmp();
  ASSERT_TRUE(qmp.ok());
  ASSERT_TRUE(open_menu(q, qmp)) << q.serial();
  const std::string prompt = "Enter a video mode or \"scan\"";
  for (char c : std::string("scan\r")) press(qmp, qcode(c));
  ASSERT_TRUE(
      q.wait_for_serial(prompt + " to scan for additional modes: scan", 30));
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  std::string out;
  size_t second = std::string::npos;
  while (Clock::now() < deadline) {
    out = q.serial();
    const size_t first = out.find(prompt);
    second = out.find(prompt, first + 1);
    if (second != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(second, std::string::npos) << out;
  // The list again, the same VGA modes first; this BIOS's trial modes add
  // no text mode of their own. A mode chosen after the scan still sets.
  const std::vector<MenuEntry> entries = menu_entries(
      out.substr(out.rfind("Mode: Resolution:", second), std::string::npos));
  ASSERT_GT(entries.size(), 7u);
  EXPECT_EQ(entries[1].id, 0xf01u);
  for (const MenuEntry& e : entries) EXPECT_NE(e.card, "BIOS");
  press(qmp, "1");
  press(qmp, "ret");
  auto kv = finish(q);
  EXPECT_EQ(num(kv, "hdr.vid_mode"), 1u);
  EXPECT_EQ(num(kv, "screen_info.orig_video_mode"), 3u);
  EXPECT_EQ(num(kv, "screen_info.orig_video_cols"), 80u);
  EXPECT_EQ(num(kv, "screen_info.orig_video_lines"), 50u);
}

TEST_F(BootVideo, AskWithoutAKeyGoesOnAfter30Seconds) {
  Qemu q(machine(std::string("vga=ask ") + kConsole));
  ASSERT_TRUE(q.wait_for_serial("or wait 30 sec", kBootSeconds)) << q.serial();
  const auto shown = Clock::now();
  ASSERT_TRUE(q.wait_for_serial("early console in extract_kernel", 120));
  const auto waited = Clock::now() - shown;
  EXPECT_GE(waited, std::chrono::seconds(28));
  EXPECT_LE(waited, std::chrono::seconds(90));
  auto kv = finish(q);
  EXPECT_EQ(num(kv, "hdr.vid_mode"), 0xf04u);
  EXPECT_EQ(num(kv, "screen_info.orig_video_cols"), 80u);
  EXPECT_EQ(num(kv, "screen_info.orig_video_lines"), 25u);
  EXPECT_EQ(q.serial().find("Enter a video mode"), std::string::npos);
}

TEST_F(BootVideo, AskTakesAModeNumber) {
  Qemu q(machine(std::string("vga=ask ") + kConsole));
  Qmp& qmp = q.qmp();
  ASSERT_TRUE(qmp.ok());
  ASSERT_TRUE(open_menu(q, qmp)) << q.serial();
  for (char c : std::string("f07\r")) press(qmp, qcode(c));
  auto kv = finish(q);
  EXPECT_EQ(num(kv, "hdr.vid_mode"), 0xf07u);
  EXPECT_EQ(num(kv, "screen_info.orig_video_cols"), 80u);
  EXPECT_EQ(num(kv, "screen_info.orig_video_lines"), 60u);
}

}  // namespace
