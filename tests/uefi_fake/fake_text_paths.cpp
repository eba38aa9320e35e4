// The fake firmware's device-path-from-text protocol.
#include "fake_text_paths.h"

#include <cstring>

#include "efi/device_path.h"
#include "fake_internal.h"

namespace uefi_fake {

PathNode file_path_node(std::u16string_view text) {
  PathNode node{EFI_DEV_MEDIA, EFI_DEV_MEDIA_FILE_PATH, {}};
  // The resize zero-fills, so the two bytes left after the copy are the NUL. A one-character text
  // gives 4 data bytes.
  node.data.resize((text.size() + 1) * 2);
  std::memcpy(node.data.data(), text.data(), text.size() * 2);
  return node;
}

FakeTextToPath::FakeTextToPath(Firmware& fw)
    : fw_(fw), handle_(fw.new_handle()) {
  void* protocol =
      fw_.make_interface<efi_device_path_from_text_protocol>([&](auto* p) {
        // The callback holds this object's address, so the object must stay in place and outlive
        // the conversions.
        fw_.bind(p->ConvertTextToDevicePath, "ConvertTextToDevicePath",
                 [this](const efi_char16_t* text) { return convert(text); });
      });
  fw_.install(handle_, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, protocol);
}

void FakeTextToPath::add(std::u16string text, std::vector<PathNode> nodes) {
  // Adding the same text again replaces its earlier nodes.
  paths_[std::move(text)] = std::move(nodes);
}

efi_device_path_t* FakeTextToPath::convert(const efi_char16_t* text) {
  if (!text) return nullptr;
  const std::u16string given(text);
  // Recorded before the lookup and the allocation, so a text whose conversion then fails for lack
  // of pool is still listed. A null text is not.
  converted_.push_back(given);
  auto it = paths_.find(given);
  // Only an exact match of the whole text finds the nodes given for it.
  const std::vector<PathNode> nodes =
      it != paths_.end() ? it->second
                         : std::vector<PathNode>{file_path_node(given)};
  void* buffer = nullptr;
  if (fw_.services.AllocatePool(EfiBootServicesData,
                                detail::device_path_size(nodes),
                                &buffer) != EFI_SUCCESS)
    return nullptr;
  detail::write_device_path(static_cast<u8*>(buffer), nodes);
  return static_cast<efi_device_path_t*>(buffer);
}

}  // namespace uefi_fake
