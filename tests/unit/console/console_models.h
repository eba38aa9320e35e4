// Device models and a fixture for code that prints on the early console:
// 16550 UARTs, the CRT controller's cursor registers, text memory and a
// boot_params record in a simulated physical arena, and a halt that ends
// the test case instead of the process.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "boot/bootparam.h"
#include "cmdline.h"
#include "early_console.h"
#include "hwsim.h"

namespace console_test {

// A 16550 as seen through its eight registers. The transmit holding
// register reports empty unless told otherwise.
class Uart16550 : public hw::sim::PortDevice {
 public:
  explicit Uart16550(u16 base) : base_(base) {}
  u16 base() const { return base_; }

  u32 read(u16 port, int) override {
    switch (port - base_) {
      case 0:
        return dlab() ? dll : 0;
      case 1:
        return dlab() ? dlm : ier;
      case 2:
        return 0x01;
      case 3:
        return lcr;
      case 4:
        return mcr;
      case 5:
        ++lsr_reads;
        return transmitter_empty ? 0x60 : 0x00;
      default:
        return 0;
    }
  }
  void write(u16 port, int, u32 value) override {
    ++writes;
    const u8 v = static_cast<u8>(value);
    switch (port - base_) {
      case 0:
        if (dlab()) {
          dll = v;
        } else {
          tx.push_back(static_cast<char>(v));
          if (on_transmit) on_transmit(static_cast<char>(v));
        }
        break;
      case 1:
        if (dlab())
          dlm = v;
        else
          ier = v;
        break;
      case 2:
        fcr = v;
        break;
      case 3:
        lcr = v;
        break;
      case 4:
        mcr = v;
        break;
      default:
        break;
    }
  }
  bool dlab() const { return lcr & 0x80; }
  unsigned divisor() const { return dlm * 256u + dll; }

  std::string tx;
  std::function<void(char)> on_transmit;
  u8 dll = 0, dlm = 0, ier = 0xff, fcr = 0xff, lcr = 0, mcr = 0;
  bool transmitter_empty = true;
  unsigned lsr_reads = 0;
  unsigned writes = 0;

 private:
  u16 base_;
};

// CRT controller index/data pair: records every register written.
class Crtc : public hw::sim::PortDevice {
 public:
  u32 read(u16, int) override { return 0; }
  void write(u16 port, int, u32 value) override {
    if ((port & 1) == 0)
      index = static_cast<u8>(value);
    else
      regs[index] = static_cast<u8>(value);
    ++writes;
  }
  unsigned cursor() const { return regs[14] * 256u + regs[15]; }
  std::array<u8, 256> regs{};
  u8 index = 0;
  unsigned writes = 0;
};

struct Halted {};

inline constexpr u64 kBootParamsPhys = 0x10000;
inline constexpr u64 kCmdlinePhys = 0x20000;
inline constexpr u64 kArenaSize = 0x400000;

// 4 MiB of simulated memory with boot_params, a command line and
// both text windows; UARTs at the two legacy ports and at 0x2e8; both CRT
// controllers. The console starts off, with its port hooks installed.
class ConsoleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    hw::sim::reset();
    arena_ = std::make_unique<hw::sim::PhysArena>(kArenaSize);
    hw::sim::set_hlt_hook([] { throw Halted{}; });
    for (Uart16550* u : {&com1, &com2, &com_2e8})
      hw::sim::bind_ports(u->base(), 8, u);
    hw::sim::bind_ports(0x3d4, 2, &crtc);
    hw::sim::bind_ports(0x3b4, 2, &crtc_mono);
    serial_port_base = 0;
    screen_rows = 0;
    screen_cols = 0;
    text_buffer = 0xb8000;
    crtc_index_port = 0x3d4;
    econ_install_port_hooks();
    active_boot_params = bp();
    set_cmdline("");
  }
  void TearDown() override {
    active_boot_params = nullptr;
    serial_port_base = 0;
    screen_rows = 0;
    screen_cols = 0;
    io_port_hooks = {nullptr, nullptr, nullptr};
    hw::sim::reset();
    arena_.reset();
  }

  boot_params* bp() { return hw::phys<boot_params>(kBootParamsPhys); }
  u8* mem(u64 phys) { return hw::phys<u8>(phys); }
  void set_cmdline(const std::string& line) {
    std::memcpy(mem(kCmdlinePhys), line.c_str(), line.size() + 1);
    bp()->hdr.cmd_line_ptr = static_cast<u32>(kCmdlinePhys);
    bp()->ext_cmd_line_ptr = 0;
  }
  // Serial console on COM1.
  void serial_on() { serial_port_base = 0x3f8; }
  void screen_on(int rows, int cols) {
    screen_rows = rows;
    screen_cols = cols;
  }

  Uart16550 com1{0x3f8};
  Uart16550 com2{0x2f8};
  Uart16550 com_2e8{0x2e8};
  Crtc crtc;
  Crtc crtc_mono;

 private:
  std::unique_ptr<hw::sim::PhysArena> arena_;
};

}  // namespace console_test
