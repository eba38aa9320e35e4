// The main flow's fixture: a fake firmware of each width, a payload made by
// the test (core_fixture.h), the stub's state reset around each run, the
// processor's halt and the jump into the kernel core caught, and recorders
// of what the stub asked the firmware for (allocations, protocol and
// variable lookups) in order.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "boot/bootparam.h"
#include "core_fixture.h"
#include "efi/loaded_image.h"
#include "efi/memory_map.h"
#include "fake_firmware.h"
#include "firmware_test.h"

namespace stub_entry_test {

struct Alloc {
  bool pages;  // else pool
  u32 memory_type;
  u64 address;
  u64 size;
};

// How one run of efi_stub_entry ended.
struct Outcome {
  enum class End { none, entered, exited, halted } end = End::none;
  // Entered: the kernel core's entry, boot_params as RSI held it, and the
  // processor then.
  u64 entry = 0;
  boot_params* bp = nullptr;
  bool interrupts = true;
  unsigned long cr4 = 0;
  // Exited: the status Exit received.
  efi_status_t status = 0;
  std::string console;  // without carriage returns
};

class StubEntryTest : public uefi_fake::FirmwareTest {
 protected:
  void SetUp() override;
  void TearDown() override;

 public:
  // A fresh firmware and stub for one case of a table; the firmware before
  // it is checked (its ledger) first.
  void restart(uefi_fake::Firmware::Options options = {});
  using uefi_fake::FirmwareTest::fw;
  using uefi_fake::FirmwareTest::is64;

  // The image's loaded-image interface with `options` as its load options
  // and `device` as the device it came from (the PE roads).
  void load_options(std::u16string_view options, efi_handle_t device = nullptr);
  // A boot_params of a loader in firmware memory, with `cmdline`.
  boot_params* loader_record(const char* cmdline);

  Outcome run(boot_params* bp = nullptr);

  // An RNG protocol. Eight-byte requests get `seed` XOR the stub's own
  // entropy (so the placement seed is `seed`); with `fail` every request
  // scribbles over the buffer and fails.
  void install_rng(u64 seed, bool fail = false);
  // The stub's own entropy as it was when the placement asked the
  // firmware's random-number protocol (recorded at that lookup).
  std::optional<u64> own_entropy;
  unsigned rng_requests = 0;

  // A processor with 5-level paging.
  static void give_la57();

  // Allocations that succeeded, in order; `refuse`, when set and returning
  // a status, answers an allocation (the n-th of its kind, from 1) instead.
  std::vector<Alloc> allocations;
  std::function<std::optional<efi_status_t>(bool pages, u32 memory_type,
                                            unsigned nth)>
      refuse;
  const Alloc* first_allocation(bool pages, u32 memory_type) const;
  // The kernel buffer (EfiLoaderCode pages), 0 when none was allocated.
  u64 kernel_buffer() const;
  // The virtual offset the unpacker relocated the core for, read back from
  // the relocated field at image offset 0x10.
  u64 virtual_offset(u64 buffer) const;
  // The first 2 MiB-aligned place of conventional memory at or above
  // 16 MiB, before the run.
  u64 first_slot = 0;

  // "<call> <what>" for the firmware calls the main flow's steps start
  // with: protocol, handle and device-path lookups by GUID, variables by
  // name, page allocations by memory type, ExitBootServices.
  std::vector<std::string> trace;

  // Declares every allocation still live as the kernel core's (a boot that
  // reached the kernel core).
  void keep_everything();

  core_fixture::Core core;
  std::vector<u8> payload;
  efi_handle_t image = nullptr;

 private:
  void prepare();
};

}  // namespace stub_entry_test
