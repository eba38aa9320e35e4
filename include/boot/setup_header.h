// The boot-protocol header: 123 packed bytes at offset 0x1f1 of the image
// file and of the boot parameter record (boot_params.hdr), which boot loaders
// fill from the image's copy.
#pragma once

#include "hw/types.h"

struct __attribute__((packed)) setup_header {
  u8 setup_sects;             // 0x1f1
  u16 root_flags;             // 0x1f2
  u32 syssize;                // 0x1f4
  u16 ram_size;               // 0x1f8
  u16 vid_mode;               // 0x1fa
  u16 root_dev;               // 0x1fc
  u16 boot_flag;              // 0x1fe
  u16 jump;                   // 0x200
  u32 header;                 // 0x202
  u16 version;                // 0x206
  u32 realmode_swtch;         // 0x208
  u16 start_sys_seg;          // 0x20c
  u16 kernel_version;         // 0x20e
  u8 type_of_loader;          // 0x210
  u8 loadflags;               // 0x211
  u16 setup_move_size;        // 0x212
  u32 code32_start;           // 0x214
  u32 ramdisk_image;          // 0x218
  u32 ramdisk_size;           // 0x21c
  u32 bootsect_kludge;        // 0x220
  u16 heap_end_ptr;           // 0x224
  u8 ext_loader_ver;          // 0x226
  u8 ext_loader_type;         // 0x227
  u32 cmd_line_ptr;           // 0x228
  u32 initrd_addr_max;        // 0x22c
  u32 kernel_alignment;       // 0x230
  u8 relocatable_kernel;      // 0x234
  u8 min_alignment;           // 0x235
  u16 xloadflags;             // 0x236
  u32 cmdline_size;           // 0x238
  u32 hardware_subarch;       // 0x23c
  u64 hardware_subarch_data;  // 0x240
  u32 payload_offset;         // 0x248
  u32 payload_length;         // 0x24c
  u64 setup_data;             // 0x250
  u64 pref_address;           // 0x258
  u32 init_size;              // 0x260
  u32 handover_offset;        // 0x264
  u32 kernel_info_offset;     // 0x268
};

// Offsets below are relative to the header's start (file/record offset 0x1f1).
#define SETUP_HEADER_AT(field, off) \
  static_assert(__builtin_offsetof(setup_header, field) == (off)-0x1f1)
static_assert(sizeof(setup_header) == 0x7b);
SETUP_HEADER_AT(setup_sects, 0x1f1);
SETUP_HEADER_AT(root_flags, 0x1f2);
SETUP_HEADER_AT(syssize, 0x1f4);
SETUP_HEADER_AT(ram_size, 0x1f8);
SETUP_HEADER_AT(vid_mode, 0x1fa);
SETUP_HEADER_AT(root_dev, 0x1fc);
SETUP_HEADER_AT(boot_flag, 0x1fe);
SETUP_HEADER_AT(jump, 0x200);
SETUP_HEADER_AT(header, 0x202);
SETUP_HEADER_AT(version, 0x206);
SETUP_HEADER_AT(realmode_swtch, 0x208);
SETUP_HEADER_AT(start_sys_seg, 0x20c);
SETUP_HEADER_AT(kernel_version, 0x20e);
SETUP_HEADER_AT(type_of_loader, 0x210);
SETUP_HEADER_AT(loadflags, 0x211);
SETUP_HEADER_AT(setup_move_size, 0x212);
SETUP_HEADER_AT(code32_start, 0x214);
SETUP_HEADER_AT(ramdisk_image, 0x218);
SETUP_HEADER_AT(ramdisk_size, 0x21c);
SETUP_HEADER_AT(bootsect_kludge, 0x220);
SETUP_HEADER_AT(heap_end_ptr, 0x224);
SETUP_HEADER_AT(ext_loader_ver, 0x226);
SETUP_HEADER_AT(ext_loader_type, 0x227);
SETUP_HEADER_AT(cmd_line_ptr, 0x228);
SETUP_HEADER_AT(initrd_addr_max, 0x22c);
SETUP_HEADER_AT(kernel_alignment, 0x230);
SETUP_HEADER_AT(relocatable_kernel, 0x234);
SETUP_HEADER_AT(min_alignment, 0x235);
SETUP_HEADER_AT(xloadflags, 0x236);
SETUP_HEADER_AT(cmdline_size, 0x238);
SETUP_HEADER_AT(hardware_subarch, 0x23c);
SETUP_HEADER_AT(hardware_subarch_data, 0x240);
SETUP_HEADER_AT(payload_offset, 0x248);
SETUP_HEADER_AT(payload_length, 0x24c);
SETUP_HEADER_AT(setup_data, 0x250);
SETUP_HEADER_AT(pref_address, 0x258);
SETUP_HEADER_AT(init_size, 0x260);
SETUP_HEADER_AT(handover_offset, 0x264);
SETUP_HEADER_AT(kernel_info_offset, 0x268);
#undef SETUP_HEADER_AT

// Where the header lies in the image file and in boot_params.
inline constexpr u32 SETUP_HEADER_OFFSET = 0x1f1;
inline constexpr u32 SETUP_HEADER_SIZE = 0x7b;

// header: the four characters "HdrS"; boot_flag: the boot-sector signature.
inline constexpr u32 SETUP_HEADER_MAGIC = 0x53726448;
inline constexpr u16 BOOT_FLAG_SIGNATURE = 0xaa55;
inline constexpr u16 BOOT_PROTOCOL_VERSION = 0x020f;

// loadflags bits.
inline constexpr u8 LOADFLAG_HIGH = 0x01;        // image loaded at 0x100000
inline constexpr u8 LOADFLAG_RANDOMIZED = 0x02;  // placement was randomised
inline constexpr u8 LOADFLAG_QUIET = 0x20;       // loader asked for no output
inline constexpr u8 LOADFLAG_KEEP_SEGMENTS = 0x40;
inline constexpr u8 LOADFLAG_HEAP_VALID = 0x80;  // heap_end_ptr is valid

// xloadflags bits.
inline constexpr u16 XLOAD_ENTRY64 = 0x01;
inline constexpr u16 XLOAD_ABOVE_4G = 0x02;
inline constexpr u16 XLOAD_HANDOVER32 = 0x04;
inline constexpr u16 XLOAD_HANDOVER64 = 0x08;
inline constexpr u16 XLOAD_KEXEC_EFI = 0x10;
inline constexpr u16 XLOAD_5LEVEL = 0x20;
inline constexpr u16 XLOAD_5LEVEL_ACTIVE = 0x40;
inline constexpr u16 XLOAD_MEM_ENCRYPT = 0x80;

// Boot-protocol constants the image and the stubs share.
inline constexpr u64 KERNEL_LOAD_BASE = 0x1000000;
inline constexpr u32 COMMAND_LINE_LIMIT = 0x7ff;
// type_of_loader value the UEFI stub stores.
inline constexpr u8 LOADER_TYPE_EFI_STUB = 0x21;

// kernel_info: the boot-loader-only record at kernel_info_offset.
struct __attribute__((packed)) kernel_info {
  u32 ki_magic;             // "KToP"
  u32 ki_header_size;       // 0x10
  u32 ki_total_size;        // 0x10
  u32 ki_setup_kind_limit;  // highest setup_data kind | SETUP_KIND_INDIRECT
};
static_assert(sizeof(kernel_info) == 16);
static_assert(__builtin_offsetof(kernel_info, ki_setup_kind_limit) == 12);
inline constexpr u32 KERNEL_INFO_MAGIC = 0x506f544b;  // "KToP"
