// Vendor protocols the stub looks for.
//
// Apple's device-properties and set-OS protocols: their GUIDs and layouts
// are Apple's firmware interface as published with Apple's own boot
// tooling; the UEFI standard does not define them.
//
// The memory-acceptance protocol of the open-source virtual-machine
// firmware (its SEV memory-acceptance protocol, published with that
// firmware's source): a guest that calls its one function tells the
// firmware it can accept memory itself, so the firmware leaves unaccepted
// memory in the map. The UEFI standard does not define it.
#pragma once

#include "efi/efi_types.h"

inline constexpr efi_guid_t DEVICE_PROPERTIES_PROTOCOL_GUID = {
    0x91bd12fe,
    0xf6c3,
    0x44fb,
    {0xa5, 0xb7, 0x51, 0x22, 0xab, 0x30, 0x3a, 0xe0}};
inline constexpr efi_guid_t SET_OS_PROTOCOL_GUID = {
    0xc5c5da95,
    0x7d5c,
    0x45e6,
    {0xb2, 0xf1, 0x3f, 0xd5, 0x2b, 0xb1, 0x00, 0x77}};
inline constexpr efi_guid_t UNACCEPTED_MEMORY_PROTOCOL_GUID = {
    0xc5a010fe,
    0x38a7,
    0x4531,
    {0x8a, 0x4a, 0x05, 0x00, 0xd2, 0xfd, 0x16, 0x49}};

inline constexpr u64 DEVICE_PROPERTIES_VERSION = 0x10000;

namespace efi_sig {
using DevicePropertiesGetAll = efi_status_t(void* self, void* buffer,
                                            u32* buffer_size);
using SetOsReport = efi_status_t(const char* text);
using AllowUnacceptedMemory = efi_status_t(void* self);
}  // namespace efi_sig

template <class W>
struct device_properties_protocol {
  efi_uintn_field<W> version;
  efi_fn<W, efi_unused_sig> get;
  efi_fn<W, efi_unused_sig> set;
  efi_fn<W, efi_unused_sig> del;
  efi_fn<W, efi_sig::DevicePropertiesGetAll> get_all;
};
static_assert(__builtin_offsetof(device_properties_protocol<efi_w64>,
                                 get_all) == 32);
static_assert(__builtin_offsetof(device_properties_protocol<efi_w32>,
                                 get_all) == 16);

// Called on 64-bit firmware only.
template <class W>
struct apple_set_os_protocol {
  u64 version;
  efi_fn<W, efi_sig::SetOsReport> report_os_version;
  efi_fn<W, efi_sig::SetOsReport> report_os_vendor;
};
static_assert(__builtin_offsetof(apple_set_os_protocol<efi_w64>,
                                 report_os_vendor) == 16);

template <class W>
struct unaccepted_memory_protocol {
  efi_fn<W, efi_sig::AllowUnacceptedMemory> allow_unaccepted_memory;
};
