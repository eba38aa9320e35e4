// The fake firmware's variable store.
#include <cstring>

#include "fake_firmware.h"
#include "fake_internal.h"

namespace uefi_fake {

using namespace detail;

// ---- Variables ----

void Firmware::set_variable(std::u16string_view name, const efi_guid_t& vendor,
                            u32 attributes, std::vector<u8> data) {
  // Name and vendor together form the key, and an existing variable loses both its old attributes
  // and its old data. Unlike the service below, this checks nothing, so a test can store a
  // variable with empty data or without access attributes.
  variables_[{std::u16string(name), guid_key(vendor)}] = {attributes,
                                                          std::move(data)};
}

const Variable* Firmware::variable(std::u16string_view name,
                                   const efi_guid_t& vendor) const {
  // The result points into the store and is dead once the variable is erased.
  auto it = variables_.find({std::u16string(name), guid_key(vendor)});
  return it == variables_.end() ? nullptr : &it->second;
}

efi_status_t Firmware::get_variable(const efi_char16_t* name,
                                    const efi_guid_t* vendor, u32* attributes,
                                    u64* size, void* data) {
  if (!name || !vendor || !size) return EFI_INVALID_PARAMETER;
  auto it = variables_.find({std::u16string(name), guid_key(*vendor)});
  if (it == variables_.end()) {
    scribble(size);
    scribble(attributes);
    return EFI_NOT_FOUND;
  }
  const Variable& v = it->second;
  // This is also the size query: a size of 0 with a null buffer gets the needed size back.
  if (*size < v.data.size()) {
    *size = v.data.size();
    scribble(attributes);
    return EFI_BUFFER_TOO_SMALL;
  }
  // Checked after the size, so that a size query may pass null. Null is an error only when the
  // size claims enough room; an empty variable can be read without a buffer.
  if (!data && !v.data.empty()) return EFI_INVALID_PARAMETER;
  if (!v.data.empty()) std::memcpy(data, v.data.data(), v.data.size());
  *size = v.data.size();
  if (attributes) *attributes = v.attributes;
  return EFI_SUCCESS;
}

efi_status_t Firmware::set_variable_service(const efi_char16_t* name,
                                            const efi_guid_t* vendor,
                                            u32 attributes, u64 size,
                                            const void* data) {
  if (!name || !vendor || !*name) return EFI_INVALID_PARAMETER;
  const auto key = std::make_pair(std::u16string(name), guid_key(*vendor));
  // A size of 0, or attributes with neither access bit, deletes the variable, and the data pointer
  // is not looked at. Deleting one that does not exist is EFI_NOT_FOUND.
  if (size == 0 || !(attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                   EFI_VARIABLE_RUNTIME_ACCESS))) {
    return variables_.erase(key) ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  if (!data) return EFI_INVALID_PARAMETER;
  const u8* bytes = static_cast<const u8*>(data);
  // The bytes are copied, so the caller may reuse its buffer at once.
  variables_[key] = {attributes, std::vector<u8>(bytes, bytes + size)};
  return EFI_SUCCESS;
}

}  // namespace uefi_fake
