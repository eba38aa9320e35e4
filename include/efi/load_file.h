// The load file 2 protocol (UEFI 2.10, section 13.2).
#pragma once

#include "efi/device_path.h"
#include "efi/efi_types.h"

// Lets a caller fetch a file from whoever offers the protocol on a device path: a first call
// without a buffer reports the size through buffer_size, a second one receives the data.
inline constexpr efi_guid_t EFI_LOAD_FILE2_PROTOCOL_GUID = {
    0x4006c0c1,
    0xfcb3,
    0x403e,
    {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};

namespace efi_sig {
using LoadFile = efi_status_t(void* self, efi_device_path_t* file_path,
                              u8 boot_policy, efi_uintn* buffer_size,
                              void* buffer);
}  // namespace efi_sig

template <class W>
struct efi_load_file2_protocol {
  efi_fn<W, efi_sig::LoadFile> LoadFile;
};
