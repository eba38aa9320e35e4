// The boot parameter record: the 4096-byte page a boot loader, the 16-bit
// setup or the UEFI stub fills and the image hands to the kernel core, with
// the boot-protocol header it embeds, the e820 memory map, the EDD disk
// records and the setup_data chain.
//
// Every layout here is fixed by the boot protocol: records are packed and
// carry static_asserts on their size and on the offset of every field the
// boot code reads or writes. Shared by the 16-bit setup (boot16), the
// protected-mode stub and the UEFI stub (boot64) and the host tools and tests.
#pragma once

#include "boot/e820.h"
#include "boot/edd.h"
#include "boot/screen_info.h"
#include "boot/setup_data.h"
#include "boot/setup_header.h"
#include "hw/types.h"

// Advanced power-management BIOS information (kept as the loader left it).
struct __attribute__((packed)) apm_bios_info {
  u16 version;
  u16 cseg;
  u32 offset;
  u16 cseg_16;
  u16 dseg;
  u16 flags;
  u16 cseg_len;
  u16 cseg_16_len;
  u16 dseg_len;
};
static_assert(sizeof(apm_bios_info) == 20);

// Speed-step BIOS information (kept as the loader left it).
struct __attribute__((packed)) ist_info {
  u32 signature;
  u32 command;
  u32 event;
  u32 perf_level;
};
static_assert(sizeof(ist_info) == 16);

// Descriptor the firmware of some machines leaves for the kernel core.
struct __attribute__((packed)) sys_desc_table {
  u16 length;
  u8 table[14];
};
static_assert(sizeof(sys_desc_table) == 16);

// Open-firmware header of one laptop family (kept as the loader left it).
struct __attribute__((packed)) olpc_ofw_header {
  u32 ofw_magic;
  u32 ofw_version;
  u32 cif_handler;
  u32 irq_desc_table;
};
static_assert(sizeof(olpc_ofw_header) == 16);

// The monitor's EDID block, 128 raw bytes.
struct __attribute__((packed)) edid_info {
  u8 dummy[128];
};
static_assert(sizeof(edid_info) == 128);

// What a UEFI loader (or the UEFI stub) reports about the firmware: the
// loader signature ("EL64" or "EL32"), the system table and the final memory
// map, each address split into a low and a high half.
struct __attribute__((packed)) efi_info {
  u32 efi_loader_signature;
  u32 efi_systab;
  u32 efi_memdesc_size;
  u32 efi_memdesc_version;
  u32 efi_memmap;
  u32 efi_memmap_size;
  u32 efi_systab_hi;
  u32 efi_memmap_hi;
};
static_assert(sizeof(efi_info) == 32);
static_assert(__builtin_offsetof(efi_info, efi_loader_signature) == 0);
static_assert(__builtin_offsetof(efi_info, efi_systab) == 4);
static_assert(__builtin_offsetof(efi_info, efi_memdesc_size) == 8);
static_assert(__builtin_offsetof(efi_info, efi_memdesc_version) == 12);
static_assert(__builtin_offsetof(efi_info, efi_memmap) == 16);
static_assert(__builtin_offsetof(efi_info, efi_memmap_size) == 20);
static_assert(__builtin_offsetof(efi_info, efi_systab_hi) == 24);
static_assert(__builtin_offsetof(efi_info, efi_memmap_hi) == 28);

// The four-character loader signatures of efi_loader_signature ("EL64",
// "EL32" read as little-endian u32).
inline constexpr u32 EFI64_LOADER_SIGNATURE = 0x34364c45;  // "EL64"
inline constexpr u32 EFI32_LOADER_SIGNATURE = 0x32334c45;  // "EL32"

inline constexpr int E820_TABLE_MAX = 128;
inline constexpr int EDDMAXNR = 6;
inline constexpr int EDD_MBR_SIG_MAX = 16;

// The boot parameter page.
struct __attribute__((packed)) boot_params {
  struct screen_info screen_info;          // 0x000
  struct apm_bios_info apm_bios_info;      // 0x040
  u8 _pad2[4];                             // 0x054
  u64 tboot_addr;                          // 0x058
  struct ist_info ist_info;                // 0x060
  u64 acpi_rsdp_addr;                      // 0x070
  u8 _pad3[8];                             // 0x078
  u8 hd0_info[16];                         // 0x080
  u8 hd1_info[16];                         // 0x090
  struct sys_desc_table sys_desc_table;    // 0x0a0
  struct olpc_ofw_header olpc_ofw_header;  // 0x0b0
  u32 ext_ramdisk_image;                   // 0x0c0
  u32 ext_ramdisk_size;                    // 0x0c4
  u32 ext_cmd_line_ptr;                    // 0x0c8
  u8 _pad4[112];                           // 0x0cc
  u32 cc_blob_address;                     // 0x13c
  struct edid_info edid_info;              // 0x140
  struct efi_info efi_info;                // 0x1c0
  u32 alt_mem_k;                           // 0x1e0
  u32 scratch;                             // 0x1e4
  u8 e820_entries;                         // 0x1e8
  u8 eddbuf_entries;                       // 0x1e9
  u8 edd_mbr_sig_buf_entries;              // 0x1ea
  u8 kbd_status;                           // 0x1eb
  u8 secure_boot;                          // 0x1ec
  u8 _pad5[2];                             // 0x1ed
  u8 sentinel;                             // 0x1ef
  u8 _pad6[1];                             // 0x1f0
  setup_header hdr;                        // 0x1f1
  u8 _pad7[0x290 - 0x1f1 - sizeof(setup_header)];
  u32 edd_mbr_sig_buffer[EDD_MBR_SIG_MAX];     // 0x290
  boot_e820_entry e820_table[E820_TABLE_MAX];  // 0x2d0
  u8 _pad8[48];                                // 0xcd0
  edd_info eddbuf[EDDMAXNR];                   // 0xd00
  u8 _pad9[276];                               // 0xeec
};

static_assert(sizeof(boot_params) == 4096);
static_assert(__builtin_offsetof(boot_params, screen_info) == 0x000);
static_assert(__builtin_offsetof(boot_params, apm_bios_info) == 0x040);
static_assert(__builtin_offsetof(boot_params, tboot_addr) == 0x058);
static_assert(__builtin_offsetof(boot_params, ist_info) == 0x060);
static_assert(__builtin_offsetof(boot_params, acpi_rsdp_addr) == 0x070);
static_assert(__builtin_offsetof(boot_params, hd0_info) == 0x080);
static_assert(__builtin_offsetof(boot_params, hd1_info) == 0x090);
static_assert(__builtin_offsetof(boot_params, sys_desc_table) == 0x0a0);
static_assert(__builtin_offsetof(boot_params, olpc_ofw_header) == 0x0b0);
static_assert(__builtin_offsetof(boot_params, ext_ramdisk_image) == 0x0c0);
static_assert(__builtin_offsetof(boot_params, ext_ramdisk_size) == 0x0c4);
static_assert(__builtin_offsetof(boot_params, ext_cmd_line_ptr) == 0x0c8);
static_assert(__builtin_offsetof(boot_params, cc_blob_address) == 0x13c);
static_assert(__builtin_offsetof(boot_params, edid_info) == 0x140);
static_assert(__builtin_offsetof(boot_params, efi_info) == 0x1c0);
static_assert(__builtin_offsetof(boot_params, alt_mem_k) == 0x1e0);
static_assert(__builtin_offsetof(boot_params, scratch) == 0x1e4);
static_assert(__builtin_offsetof(boot_params, e820_entries) == 0x1e8);
static_assert(__builtin_offsetof(boot_params, eddbuf_entries) == 0x1e9);
static_assert(__builtin_offsetof(boot_params, edd_mbr_sig_buf_entries) ==
              0x1ea);
static_assert(__builtin_offsetof(boot_params, kbd_status) == 0x1eb);
static_assert(__builtin_offsetof(boot_params, secure_boot) == 0x1ec);
static_assert(__builtin_offsetof(boot_params, sentinel) == 0x1ef);
static_assert(__builtin_offsetof(boot_params, hdr) == 0x1f1);
static_assert(__builtin_offsetof(boot_params, edd_mbr_sig_buffer) == 0x290);
static_assert(__builtin_offsetof(boot_params, e820_table) == 0x2d0);
static_assert(sizeof(boot_params::e820_table) == 2560);
static_assert(__builtin_offsetof(boot_params, eddbuf) == 0xd00);
static_assert(sizeof(boot_params::eddbuf) == 492);
// Header fields reached through the record, by their record offsets.
static_assert(__builtin_offsetof(boot_params, hdr.cmd_line_ptr) == 0x228);
static_assert(__builtin_offsetof(boot_params, hdr.setup_data) == 592);
static_assert(__builtin_offsetof(boot_params, hdr.init_size) == 0x260);

// Record offsets for assembly and for byte-level tools.
inline constexpr u32 BP_SCRATCH_OFFSET = 0x1e4;
inline constexpr u32 BP_SENTINEL_OFFSET = 0x1ef;
inline constexpr u32 BP_HDR_OFFSET = 0x1f1;
static_assert(__builtin_offsetof(boot_params, scratch) == BP_SCRATCH_OFFSET);
