// The fake firmware's protocol database and device paths.
#include <algorithm>
#include <cstring>

#include "efi/device_path.h"
#include "fake_firmware.h"
#include "fake_internal.h"

namespace uefi_fake {

using namespace detail;

// ---- Protocols ----

efi_handle_t Firmware::new_handle() {
  // The handle is the address of a small firmware allocation and serves as an identity only: the
  // lookups in this file compare the pointer and never read through it.
  efi_handle_t h = firmware_alloc(16);
  handles_.emplace_back(h, Handle{});
  return h;
}

// Linear search by address. The result points into handles_, so use it before handles_ next
// changes. An unknown handle gives null, which install reports as a failure and uninstall ignores.
Firmware::Handle* Firmware::find_handle(efi_handle_t handle) {
  for (auto& [address, h] : handles_)
    if (address == handle) return &h;
  return nullptr;
}

// Tells a protocol installed with a null interface from one that is absent; find_protocol returns
// null for both.
bool Firmware::has_protocol(const Handle& handle,
                            const efi_guid_t& guid) const {
  for (auto& [g, interface] : handle.protocols)
    if (g == guid) return true;
  return false;
}

void* Firmware::find_protocol(const Handle& handle,
                              const efi_guid_t& guid) const {
  for (auto& [g, interface] : handle.protocols)
    if (g == guid) return interface;
  return nullptr;
}

void Firmware::install(efi_handle_t handle, const efi_guid_t& guid,
                       void* interface) {
  Handle* h = find_handle(handle);
  if (!h) {
    detail::fail("install: unknown handle");
    return;
  }
  // A handle holds a GUID at most once: installing it again swaps the interface in place.
  // Uninstall therefore has a single entry to remove.
  for (auto& [g, i] : h->protocols) {
    if (g == guid) {
      i = interface;
      return;
    }
  }
  h->protocols.emplace_back(guid, interface);
}

void Firmware::uninstall(efi_handle_t handle, const efi_guid_t& guid) {
  Handle* h = find_handle(handle);
  if (!h) return;
  std::erase_if(h->protocols, [&](auto& p) { return p.first == guid; });
}

// Must agree with write_device_path, which fills exactly this many bytes: 4 for the end node, and
// for each node a 4-byte header plus its data. One node with 12 data bytes takes 4 + 16 = 20.
size_t detail::device_path_size(const std::vector<PathNode>& nodes) {
  size_t total = 4;
  for (auto& n : nodes) total += 4 + n.data.size();
  return total;
}

void detail::write_device_path(u8* at, const std::vector<PathNode>& nodes) {
  for (auto& n : nodes) {
    // The length field has 16 bits and includes the header, so a node can carry at most 65531 data
    // bytes. It is copied bytewise because a node of odd length leaves the next one at an odd
    // address.
    const u16 length = static_cast<u16>(4 + n.data.size());
    at[0] = n.type;
    at[1] = n.sub_type;
    std::memcpy(at + 2, &length, 2);
    std::memcpy(at + 4, n.data.data(), n.data.size());
    at += length;
  }
  at[0] = EFI_DEV_END_PATH;
  at[1] = EFI_DEV_END_ENTIRE;
  at[2] = 4;
  at[3] = 0;
}

efi_device_path_t* Firmware::make_device_path(
    const std::vector<PathNode>& nodes) {
  u8* p = static_cast<u8*>(firmware_alloc(device_path_size(nodes), 2));
  write_device_path(p, nodes);
  return reinterpret_cast<efi_device_path_t*>(p);
}

// Finds the handle whose device path is the longest prefix of the wanted one, among those that
// carry the protocol. With handles at A and A/B, a request for A/B/C returns the second and moves
// the path on to C; an exact match leaves it at the end node. When nothing matches, the path stays
// where it was.
efi_status_t Firmware::locate_device_path(const efi_guid_t* guid,
                                          efi_device_path_t** path,
                                          efi_handle_t* device) {
  if (!guid || !path || !*path || !device) return EFI_INVALID_PARAMETER;
  const u8* want = reinterpret_cast<const u8*>(*path);
  efi_handle_t best = nullptr;
  size_t best_length = 0;
  for (auto& [address, h] : handles_) {
    if (!has_protocol(h, *guid)) continue;
    const u8* have =
        static_cast<const u8*>(find_protocol(h, EFI_DEVICE_PATH_PROTOCOL_GUID));
    if (!have) continue;
    size_t offset = 0;
    bool match = true;
    while (have[offset] != EFI_DEV_END_PATH) {
      const u16 length =
          static_cast<u16>(have[offset + 2] | (have[offset + 3] << 8));
      // The 4-byte headers are compared first, so the full comparison runs only when both nodes
      // have the same length and cannot read past a shorter wanted node.
      if (std::memcmp(have + offset, want + offset, 4) != 0 ||
          std::memcmp(have + offset, want + offset, length) != 0) {
        match = false;
        break;
      }
      offset += length;
    }
    // The test for no best yet lets a path of just an end node match with offset 0. Between
    // equally long matches the handle created first stays.
    if (match && (!best || offset > best_length)) {
      best = address;
      best_length = offset;
    }
  }
  if (!best) {
    scribble(device);
    return EFI_NOT_FOUND;
  }
  *device = best;
  *path =
      reinterpret_cast<efi_device_path_t*>(const_cast<u8*>(want) + best_length);
  return EFI_SUCCESS;
}

efi_status_t Firmware::locate_handle_buffer(u32 search, const efi_guid_t* guid,
                                            void*, u64* count,
                                            efi_handle_t** buffer) {
  if (!count || !buffer) return EFI_INVALID_PARAMETER;
  *buffer = nullptr;
  if (search != AllHandles && search != ByProtocol) return EFI_UNSUPPORTED;
  if (search == ByProtocol && !guid) return EFI_INVALID_PARAMETER;
  std::vector<efi_handle_t> found;
  for (auto& [address, h] : handles_)
    if (search == AllHandles || has_protocol(h, *guid))
      found.push_back(address);
  if (found.empty()) {
    scribble(count);
    return EFI_NOT_FOUND;
  }
  // The list has the firmware's pointer width, not the test's: three handles take 24 bytes at 64
  // bits and 12 at 32 bits.
  const u64 element = is64() ? 8 : 4;
  void* list = nullptr;
  const efi_status_t status =
      allocate_pool(EfiBootServicesData, found.size() * element, &list);
  if (status != EFI_SUCCESS) return status;
  for (size_t i = 0; i < found.size(); ++i) {
    if (is64()) {
      static_cast<efi_handle_t*>(list)[i] = found[i];
    } else {
      // Narrowing keeps the handle intact only if its address lies below 4 GiB.
      const u64 v = reinterpret_cast<uintptr_t>(found[i]);
      static_cast<u32*>(list)[i] = static_cast<u32>(v);
    }
  }
  *count = found.size();
  *buffer = static_cast<efi_handle_t*>(list);
  return EFI_SUCCESS;
}

}  // namespace uefi_fake
