// Common set-up of the 16-bit setup's host tests: a fresh simulated PC, the
// setup's globals as the entry leaves them, and helpers to script the BIOS.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cpu_capabilities.h"
#include "hwsim.h"
#include "realmode_sim.h"
#include "setup.h"

namespace setup16 {
extern u32 a20_long_test_loops;
}

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setup16::sim::reset();
    std::memset(&setup16::setup_boot_params, 0, sizeof(boot_params));
    std::memset(&cpu_capability_record, 0, sizeof cpu_capability_record);
    setup16::heap_end = setup16::SETUP_END;
    setup16::setup_serial_base = 0;
    setup16::a20_long_test_loops = 64;
    setup16::install_port_hooks();
  }
  boot_params& bp() { return setup16::setup_boot_params; }
  setup_header& hdr() { return setup16::setup_boot_params.hdr; }

  // A command line at a linear address below 1 MiB.
  void set_cmdline(const std::string& text, u32 at = 0x20000) {
    setup16::sim::put_text(at, text);
    hdr().cmd_line_ptr = at;
  }
};
