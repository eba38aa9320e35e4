// The simple file system protocol, the file protocol and the file
// information record (UEFI 2.10, sections 13.4 and 13.5).
#pragma once

#include "efi/efi_types.h"

// Describes how firmware exposes a volume and its files, for code that opens and reads them.
// OpenVolume yields the root directory as an efi_file_protocol; its Open yields further handles of
// the same kind, to be read and then closed. The width tag W lets one definition lay out the
// tables of both 32-bit and 64-bit firmware.
inline constexpr efi_guid_t EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964e5b22,
    0x6459,
    0x11d2,
    {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr efi_guid_t EFI_FILE_INFO_ID = {
    0x09576e92,
    0x6d3f,
    0x11d2,
    {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

inline constexpr u64 EFI_FILE_MODE_READ = 0x1;

struct efi_time_t {
  u16 year;
  u8 month;
  u8 day;
  u8 hour;
  u8 minute;
  u8 second;
  // Fills byte 7, so that nanosecond starts at offset 8 without hidden padding.
  u8 pad1;
  u32 nanosecond;
  s16 time_zone;
  u8 daylight;
  u8 pad2;
};
static_assert(sizeof(efi_time_t) == 16);

// The same in both widths; the name follows the fixed part.
struct efi_file_info_t {
  u64 size;
  u64 file_size;
  u64 physical_size;
  efi_time_t create_time;
  efi_time_t last_access_time;
  efi_time_t modification_time;
  u64 attribute;
  // Not counted by sizeof, so a GetInfo buffer needs room beyond the 80 bytes: a three-character
  // name with its terminator takes 80 + 4 * 2 = 88.
  efi_char16_t file_name[];
};
static_assert(sizeof(efi_file_info_t) == 80);

namespace efi_sig {
using OpenVolume = efi_status_t(void* self, void** root);
using FileOpen = efi_status_t(void* self, void** new_handle,
                              const efi_char16_t* file_name, u64 open_mode,
                              u64 attributes);
using FileClose = efi_status_t(void* self);
using FileRead = efi_status_t(void* self, efi_uintn* buffer_size, void* buffer);
using FileGetInfo = efi_status_t(void* self, const efi_guid_t* information_type,
                                 efi_uintn* buffer_size, void* buffer);
}  // namespace efi_sig

template <class W>
struct efi_simple_file_system_protocol {
  u64 Revision;
  efi_fn<W, efi_sig::OpenVolume> OpenVolume;
};
static_assert(__builtin_offsetof(efi_simple_file_system_protocol<efi_w32>,
                                 OpenVolume) == 8);

template <class W>
struct efi_file_protocol {
  u64 Revision;
  efi_fn<W, efi_sig::FileOpen> Open;
  efi_fn<W, efi_sig::FileClose> Close;
  // Entries of type efi_unused_sig hold their place: dropping this one would shift Read and what
  // follows it.
  efi_fn<W, efi_unused_sig> Delete;
  efi_fn<W, efi_sig::FileRead> Read;
  efi_fn<W, efi_unused_sig> Write;
  efi_fn<W, efi_unused_sig> GetPosition;
  efi_fn<W, efi_unused_sig> SetPosition;
  efi_fn<W, efi_sig::FileGetInfo> GetInfo;
  efi_fn<W, efi_unused_sig> SetInfo;
  efi_fn<W, efi_unused_sig> Flush;
};
static_assert(__builtin_offsetof(efi_file_protocol<efi_w64>, Read) == 32);
// Revision takes 8 bytes in both widths, then three entries of 4 bytes: 8 + 3 * 4 = 20. Entries of
// 8 bytes give 32.
static_assert(__builtin_offsetof(efi_file_protocol<efi_w32>, Read) == 20);
static_assert(__builtin_offsetof(efi_file_protocol<efi_w64>, GetInfo) == 64);
static_assert(__builtin_offsetof(efi_file_protocol<efi_w32>, GetInfo) == 36);
