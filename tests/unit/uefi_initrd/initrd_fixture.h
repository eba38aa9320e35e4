// What the initrd, measured-boot and Secure Boot tests share: the fake
// firmware of both widths with the stub's option state and console
// threshold reset around each test, a loaded image, and recorders of the
// page services.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "efi/loaded_image.h"
#include "efi/memory_map.h"
#include "firmware_test.h"
#include "option_files_load.h"
#include "stub_console.h"
#include "stub_option_state.h"

namespace initrd_test {

struct PageCall {
  u32 type;
  u32 memory_type;
  u64 pages;
  u64 address;  // the limit for AllocateMaxAddress
};

class StubTest : public uefi_fake::FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    reset_stub();
    // Information messages (level 6) show.
    stub_loglevel = 10;
  }
  void TearDown() override {
    reset_stub();
    FirmwareTest::TearDown();
  }
  // A fresh firmware within a test (a table of cases that each need one).
  void restart() {
    start({});
    reset_stub();
    stub_loglevel = 10;
    allocations.clear();
    frees.clear();
    fail_allocation = nullptr;
    printed_ = 0;
  }
  static void reset_stub() {
    stub_option_state = {};
    text_to_path_service = nullptr;
    stub_loglevel = 5;
  }

  // A loaded-image interface of the firmware's width: the device the image
  // came from and its load options (`options` as UTF-16 units, all of them
  // counted in LoadOptionsSize).
  void* loaded_image(efi_handle_t device, std::u16string_view options) {
    auto& fw = this->fw();
    efi_char16_t* text = static_cast<efi_char16_t*>(
        fw.firmware_alloc((options.size() + 1) * 2, 2));
    std::copy(options.begin(), options.end(), text);
    return fw.make_interface<efi_loaded_image_protocol>([&](auto* p) {
      uefi_fake::Firmware::put(p->DeviceHandle, device);
      uefi_fake::Firmware::put(p->LoadOptions, text);
      p->LoadOptionsSize = static_cast<u32>(options.size() * 2);
    });
  }

  // Records AllocatePages and FreePages calls; `fail_allocation`, when it
  // returns a status other than EFI_SUCCESS for a call (counted from 0),
  // answers it instead of the firmware.
  void record_pages() {
    auto& s = fw().services;
    auto allocate = s.AllocatePages;
    s.AllocatePages = [this, allocate](u32 t, u32 m, u64 n, u64* a) {
      const size_t index = allocations.size();
      allocations.push_back({t, m, n, *a});
      if (fail_allocation) {
        const efi_status_t status = fail_allocation(index);
        if (status != EFI_SUCCESS) return status;
      }
      return allocate(t, m, n, a);
    };
    auto free = s.FreePages;
    s.FreePages = [this, free](u64 a, u64 n) {
      frees.push_back({0, 0, n, a});
      return free(a, n);
    };
  }
  std::vector<PageCall> allocations;
  std::vector<PageCall> frees;
  std::function<efi_status_t(size_t)> fail_allocation;

  // What was printed since the last call, without carriage returns.
  std::string new_output() {
    const std::string all = fw().console_text();
    std::string fresh;
    for (char c : all.substr(printed_))
      if (c != '\r') fresh += c;
    printed_ = all.size();
    return fresh;
  }

 private:
  size_t printed_ = 0;
};

// n bytes of a pattern that differs per `seed`.
inline std::vector<u8> pattern(size_t n, u8 seed) {
  std::vector<u8> bytes(n);
  for (size_t i = 0; i < n; ++i)
    bytes[i] = static_cast<u8>(seed * 31 + i * 7 + (i >> 8));
  return bytes;
}

// A hardware device-path node that tells volumes apart.
inline uefi_fake::PathNode pci_node(u8 device) { return {1, 1, {0, device}}; }

}  // namespace initrd_test
