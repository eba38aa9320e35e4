// The device-path-from-text protocol for the fake firmware (UEFI 2.10,
// section 10.6): ConvertTextToDevicePath answers with the nodes a test
// gave for a text, and any other text as one file-path node holding it, as
// firmware does with text that names no device node. The path is allocated
// from pool for the caller, who frees it (the ledger sees it).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "fake_firmware.h"

namespace uefi_fake {

class FakeTextToPath {
 public:
  explicit FakeTextToPath(Firmware& fw);

  // `text` converts to `nodes` and the end node.
  void add(std::u16string text, std::vector<PathNode> nodes);
  // The texts converted, in order.
  const std::vector<std::u16string>& converted() const { return converted_; }
  efi_handle_t handle() const { return handle_; }

 private:
  efi_device_path_t* convert(const efi_char16_t* text);

  Firmware& fw_;
  efi_handle_t handle_;
  std::map<std::u16string, std::vector<PathNode>> paths_;
  std::vector<std::u16string> converted_;
};

// A file-path node holding `text` and its NUL.
PathNode file_path_node(std::u16string_view text);

}  // namespace uefi_fake
