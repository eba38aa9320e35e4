// The registry of 32-bit firmware functions and the host stand-in of the
// 32-bit call thunk.
#include "fake_binding.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "fake_firmware.h"

namespace uefi_fake::detail {

namespace {
// Built on first use, so a registration made during another file's static initialisation finds the
// table ready.
std::vector<std::function<u32(const u32*)>>& functions32() {
  static std::vector<std::function<u32(const u32*)>> functions;
  return functions;
}
constexpr u32 FUNCTION32_STEP = 16;
}  // namespace

void fail(const std::string& message) { ADD_FAILURE() << message; }

void check_fits32(u64 value, const char* what) {
  if (value >> 32) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx",
                  static_cast<unsigned long long>(value));
    fail(std::string(what) + " does not fit in 32 bits: " + text);
  }
}

bool enter_call(const char* name) {
  Firmware* fw = Firmware::current();
  if (!fw) {
    fail(std::string("firmware call without a fake firmware: ") + name);
    return false;
  }
  return fw->enter(name);
}

// Fills the first empty slot before growing the table: slot 0 answers at 0xfe000000, slot 3 at
// 0xfe000030. The address of an unregistered function can therefore come back for a different one.
u32 register32(std::function<u32(const u32* args)> decoder) {
  auto& table = functions32();
  for (size_t i = 0; i < table.size(); ++i) {
    if (!table[i]) {
      table[i] = std::move(decoder);
      return FUNCTION32_BASE + static_cast<u32>(i) * FUNCTION32_STEP;
    }
  }
  table.push_back(std::move(decoder));
  return FUNCTION32_BASE + static_cast<u32>(table.size() - 1) * FUNCTION32_STEP;
}

// Empties the slot instead of erasing it, since erasing would shift the addresses of the functions
// behind it. The address must come from register32; it is not checked here.
void unregister32(u32 address) {
  functions32()[(address - FUNCTION32_BASE) / FUNCTION32_STEP] = nullptr;
}

}  // namespace uefi_fake::detail

// Stands in for the assembly thunk: the 32-bit firmware function is the
// registered decoder at that address.
EXTERN_C u32 thunk_to_ia32_firmware(u32 function, u32 a1, u32 a2, u32 a3,
                                    u32 a4, u32 a5, u32 a6, u32 a7, u32 a8) {
  using namespace uefi_fake;
  const RawCall32 call{function, {a1, a2, a3, a4, a5, a6, a7, a8}};
  Firmware* fw = Firmware::current();
  // Recorded before the checks below, so that refused calls show up too.
  if (fw) fw->record_raw32(call);
  auto& table = detail::functions32();
  // Below the base this subtraction wraps to a large index, so the address itself is compared with
  // the base before the table is read.
  const u32 index = (function - detail::FUNCTION32_BASE) / 16;
  if (!fw || fw->is64() || function < detail::FUNCTION32_BASE ||
      function % 16 != 0 || index >= table.size() || !table[index]) {
    char text[80];
    std::snprintf(text, sizeof text,
                  "call through the 32-bit thunk to no function (0x%x)",
                  function);
    detail::fail(text);
    // EFI_UNSUPPORTED as 32-bit firmware returns it, with the error bit in bit 31 instead of bit
    // 63.
    return 0x80000003u;
  }
  return table[index](call.args);
}
