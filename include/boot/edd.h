// BIOS Enhanced Disk Drive records as the 16-bit setup stores them in
// boot_params.eddbuf.
#pragma once

#include "hw/types.h"

// The drive parameters INT 13h AH=48h returns, 74 bytes as the BIOS wrote
// them; the device-path part is kept raw.
struct __attribute__((packed)) edd_device_params {
  u16 length;
  u16 info_flags;
  u32 num_default_cylinders;
  u32 num_default_heads;
  u32 sectors_per_track;
  u64 number_of_sectors;
  u16 bytes_per_sector;
  u32 dpte_ptr;
  u16 key;
  u8 device_path_info_length;
  u8 reserved2;
  u16 reserved3;
  u8 host_bus_type[4];
  u8 interface_type[8];
  u8 interface_path[8];
  u8 device_path[16];
  u8 reserved4;
  u8 checksum;
};
static_assert(sizeof(edd_device_params) == 74);
static_assert(__builtin_offsetof(edd_device_params, number_of_sectors) == 16);
static_assert(__builtin_offsetof(edd_device_params, bytes_per_sector) == 24);
static_assert(__builtin_offsetof(edd_device_params, key) == 30);
static_assert(__builtin_offsetof(edd_device_params, host_bus_type) == 36);
static_assert(__builtin_offsetof(edd_device_params, checksum) == 73);

struct __attribute__((packed)) edd_info {
  u8 device;              // BIOS drive number
  u8 version;             // EDD version (AH of INT 13h AH=41h)
  u16 interface_support;  // CX of INT 13h AH=41h
  u16 legacy_max_cylinder;
  u8 legacy_max_head;
  u8 legacy_sectors_per_track;
  edd_device_params params;
};
static_assert(sizeof(edd_info) == 82);
static_assert(__builtin_offsetof(edd_info, interface_support) == 2);
static_assert(__builtin_offsetof(edd_info, legacy_max_cylinder) == 4);
static_assert(__builtin_offsetof(edd_info, legacy_max_head) == 6);
static_assert(__builtin_offsetof(edd_info, legacy_sectors_per_track) == 7);
static_assert(__builtin_offsetof(edd_info, params) == 8);

// Offset of the 32-bit disk signature inside a master boot record.
inline constexpr u32 EDD_MBR_SIG_OFFSET = 0x1b8;
