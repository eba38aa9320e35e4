// GoogleTest support for UEFI stub tests: a fixture that runs each test
// under a fake firmware of each width and attaches it to the stub
// (firmware_systab, firmware_is_64bit).
//
//   class ConsoleTest : public uefi_fake::FirmwareTest {};
//   TEST_P(ConsoleTest, ...) { ... fw() ... }
//   UEFI_FAKE_BOTH_WIDTHS(ConsoleTest);
//
// The firmware is destroyed in TearDown, so its ledger and call checks fail
// the test they belong to.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "fake_firmware.h"
#include "firmware_call.h"

namespace uefi_fake {

// Points the stub at `fw`; the destructor detaches it again.
class StubAttachment {
 public:
  explicit StubAttachment(Firmware& fw) {
    firmware_systab = fw.system_table();
    firmware_is_64bit = fw.is64() ? 1 : 0;
  }
  ~StubAttachment() {
    firmware_systab = nullptr;
    firmware_is_64bit = 1;
  }
};

class FirmwareTest : public ::testing::TestWithParam<Width> {
 protected:
  void SetUp() override { start(Firmware::Options{}); }
  void TearDown() override { stop(); }

  // A fresh firmware with other options (the old one is checked first).
  void start(Firmware::Options options) {
    stop();
    fw_ = std::make_unique<Firmware>(GetParam(), std::move(options));
    attachment_ = std::make_unique<StubAttachment>(*fw_);
  }
  void stop() {
    attachment_.reset();
    fw_.reset();
  }
  Firmware& fw() { return *fw_; }
  bool is64() const { return GetParam() == Width::x64; }

 private:
  std::unique_ptr<Firmware> fw_;
  std::unique_ptr<StubAttachment> attachment_;
};

}  // namespace uefi_fake

#define UEFI_FAKE_BOTH_WIDTHS(suite)                                        \
  INSTANTIATE_TEST_SUITE_P(                                                 \
      Widths, suite,                                                        \
      ::testing::Values(::uefi_fake::Width::x64, ::uefi_fake::Width::ia32), \
      [](const auto& info) { return ::uefi_fake::width_name(info.param); })
