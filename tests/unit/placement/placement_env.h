// A machine for the placement tests: simulated physical memory holding the
// boot parameter page and the command line, the early console captured from
// its serial port, and the CPU, RDRAND and time-stamp sources of hwsim.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/bootparam.h"
#include "cmdline.h"
#include "cpu_capabilities.h"
#include "early_console.h"
#include "hwsim.h"
#include "stub_heap.h"

namespace placement_test {

inline constexpr u16 kSerialBase = 0x3f8;

inline std::string& console_text() {
  static std::string text;
  return text;
}

// Serial port model: the transmitter is always ready; every other port goes
// to the simulation's port dispatch.
inline u8 capture_read8(u16 port) {
  if (port == kSerialBase + 5) return 0x20;
  return hw::inb(port);
}
inline void capture_write8(u8 value, u16 port) {
  if (port == kSerialBase) {
    if (value != '\r') console_text() += static_cast<char>(value);
    return;
  }
  hw::outb(port, value);
}
inline void capture_write16(u16 value, u16 port) { hw::outw(port, value); }

// CPUID leaf 1 feature bits.
inline constexpr u32 kLeaf1EcxRdrand = 1u << 30;
inline constexpr u32 kLeaf1EdxTsc = 1u << 4;

struct HaltedError {};

class PlacementEnv : public ::testing::Test {
 protected:
  // Physical layout of the fixture's own records (all below 16 MiB).
  static constexpr u64 kArenaSize = 512ull << 20;
  static constexpr u64 kBootParams = 0x10000;
  static constexpr u64 kCmdline = 0x20000;

  void SetUp() override {
    hw::sim::reset();
    arena_ = new hw::sim::PhysArena(kArenaSize);
    bp_ = hw::phys<boot_params>(kBootParams);
    active_boot_params = bp_;
    cpu_capability_record = {};
    console_text().clear();
    io_port_hooks = {capture_read8, capture_write8, capture_write16};
    serial_port_base = kSerialBase;
    screen_rows = screen_cols = 0;
    stub_heap_use_area();
    stub_heap_live = 0;
    stub_heap_cursor = 0;
    hw::sim::set_hlt_hook([] { throw HaltedError{}; });
  }

  void TearDown() override {
    io_port_hooks = {nullptr, nullptr, nullptr};
    serial_port_base = 0;
    active_boot_params = nullptr;
    cpu_capability_record = {};
    delete arena_;
    hw::sim::reset();
  }

  // The processor's RDRAND and time-stamp counter.
  static void set_cpu(bool rdrand, bool tsc) {
    hw::sim::set_cpuid(0, 0, {1, 0, 0, 0});
    hw::sim::set_cpuid(
        1, 0, {0, 0, rdrand ? kLeaf1EcxRdrand : 0, tsc ? kLeaf1EdxTsc : 0});
  }

  void set_cmdline(const char* text) {
    std::strcpy(hw::phys<char>(kCmdline), text);
    bp_->hdr.cmd_line_ptr = static_cast<u32>(kCmdline);
  }

  boot_params* bp_ = nullptr;
  hw::sim::PhysArena* arena_ = nullptr;
};

}  // namespace placement_test
