// The fixture of the memory tests: a fake firmware of each width, the
// neighbour doubles reset, the processor with interrupts on and a halt that
// ends the code under test (Halted), and helpers to script the memory map
// and to make one service fail.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "efi/memory_map.h"
#include "fake_firmware.h"
#include "firmware_call.h"
#include "firmware_test.h"
#include "hwsim.h"
#include "neighbour_doubles.h"

namespace uefi_memory_test {

struct Halted {};

// The nth call (from 1) of `service` answers `status` without reaching the
// firmware; the others go through.
template <class R, class... A>
void fail_call(std::function<R(A...)>& service, unsigned nth,
               efi_status_t status) {
  auto original = service;
  auto count = std::make_shared<unsigned>(0);
  service = [=](A... args) -> R {
    if (++*count == nth) return status;
    return original(args...);
  };
}

inline efi_memory_desc_t desc(u32 type, u64 phys, u64 pages,
                              u64 attribute = 0) {
  return {type, 0, phys, 0, pages, attribute};
}

class MemoryTest : public uefi_fake::FirmwareTest {
 protected:
  void SetUp() override {
    hw::sim::reset();
    hw::sim::set_hlt_hook([] { throw Halted{}; });
    hw::sti();
    reset_neighbours();
    boot_services_exit_called = 0;
    uefi_fake::FirmwareTest::SetUp();
  }
  void TearDown() override {
    uefi_fake::FirmwareTest::TearDown();
    boot_services_exit_called = 0;
    reset_neighbours();
    hw::sim::reset();
  }

 public:
  // Public, for the tables of cases that arrange a test through it.
  using uefi_fake::FirmwareTest::fw;

  // GetMemoryMap answers with `map` (read at each call, so a test may change
  // it) at the given stride, the key being the firmware's current one.
  void script_map(u64 stride = uefi_fake::Firmware::descriptor_stride) {
    fw().services.GetMemoryMap =
        [this, stride](u64* size, efi_memory_desc_t* out, u64* key, u64* dsize,
                       u32* version) -> efi_status_t {
      const u64 needed = map.size() * stride;
      if (*size < needed || !out) {
        *size = needed;
        *dsize = stride;
        return EFI_BUFFER_TOO_SMALL;
      }
      u8* at = reinterpret_cast<u8*>(out);
      for (const efi_memory_desc_t& d : map) {
        std::memset(at, 0xa5, stride);
        std::memcpy(at, &d, std::min<u64>(stride, sizeof d));
        at += stride;
      }
      *size = needed;
      *key = fw().map_key();
      *dsize = stride;
      *version = EFI_MEMORY_DESCRIPTOR_VERSION;
      return EFI_SUCCESS;
    };
  }
  // `count` descriptors of conventional memory, one page each with a page
  // between them, so that none merges with the next.
  static std::vector<efi_memory_desc_t> separate_pages(size_t count,
                                                       u64 base = 1ull << 32) {
    std::vector<efi_memory_desc_t> out;
    for (size_t i = 0; i < count; ++i)
      out.push_back(desc(EfiConventionalMemory, base + i * 0x2000, 1));
    return out;
  }

  // The firmware-visible interrupt flag.
  static bool interrupts_on() { return hw::sim::interrupts_enabled(); }

  // Names of the firmware calls made since `from`.
  std::vector<std::string> calls_since(size_t from) {
    const auto& all = fw().calls();
    return {all.begin() + static_cast<long>(std::min(from, all.size())),
            all.end()};
  }

  std::vector<efi_memory_desc_t> map;
};

}  // namespace uefi_memory_test
