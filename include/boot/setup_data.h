// The setup_data chain: records linked by physical address from
// boot_params.hdr.setup_data, each a 16-byte header followed by len bytes.
#pragma once

#include "hw/types.h"

struct __attribute__((packed)) setup_data {
  u64 next;  // physical address of the next record, 0 at the end
  u32 type;
  u32 len;  // bytes after the header
};
static_assert(sizeof(setup_data) == 16);
static_assert(__builtin_offsetof(setup_data, next) == 0);
static_assert(__builtin_offsetof(setup_data, type) == 8);
static_assert(__builtin_offsetof(setup_data, len) == 12);

// The len bytes that follow a record's header.
inline u8* setup_data_payload(setup_data* record) {
  return reinterpret_cast<u8*>(record + 1);
}
inline const u8* setup_data_payload(const setup_data* record) {
  return reinterpret_cast<const u8*>(record + 1);
}

// Record kinds.
enum setup_data_kind : u32 {
  SETUP_KIND_NONE = 0,
  SETUP_KIND_E820_EXTRA = 1,  // e820 entries beyond the 128 of boot_params
  SETUP_KIND_DTB = 2,
  SETUP_KIND_PCI_ROM = 3,       // pci_setup_rom
  SETUP_KIND_EFI_TABLES = 4,    // efi_setup_data (kexec)
  SETUP_KIND_DEVICE_PROPS = 5,  // firmware device properties
  SETUP_KIND_JAILHOUSE = 6,
  SETUP_KIND_SEV_BLOB = 7,  // cc_setup_data
  SETUP_KIND_IMA = 8,
  SETUP_KIND_RNG_SEED = 9,
  SETUP_KIND_MAX = 10,  // highest kind the kernel core accepts
  // Set in type: the data is a setup_indirect naming memory elsewhere.
  SETUP_KIND_INDIRECT = 0x80000000u,
};

// The data of an indirect record (type SETUP_KIND_INDIRECT): its own kind
// and the range it describes.
struct __attribute__((packed)) setup_indirect {
  u32 type;
  u32 reserved;
  u64 len;
  u64 addr;
};
static_assert(sizeof(setup_indirect) == 24);
static_assert(__builtin_offsetof(setup_indirect, type) == 0);
static_assert(__builtin_offsetof(setup_indirect, len) == 8);
static_assert(__builtin_offsetof(setup_indirect, addr) == 16);

// The data of a SETUP_KIND_SEV_BLOB record.
struct __attribute__((packed)) cc_setup_data {
  setup_data header;
  u32 cc_blob_address;
};
static_assert(sizeof(cc_setup_data) == 20);
static_assert(__builtin_offsetof(cc_setup_data, cc_blob_address) == 16);

// The data of a SETUP_KIND_EFI_TABLES record left by a kexec loader.
struct __attribute__((packed)) efi_setup_data {
  u64 fw_vendor;
  u64 __unused;
  u64 tables;
  u64 smbios;
  u64 reserved[8];
};
static_assert(sizeof(efi_setup_data) == 96);
static_assert(__builtin_offsetof(efi_setup_data, tables) == 16);

// A SETUP_KIND_PCI_ROM record: a PCI option ROM copied for the kernel core.
struct __attribute__((packed)) pci_setup_rom {
  setup_data data;
  u16 vendor;
  u16 devid;
  u8 _pad[4];
  u64 pcilen;
  u64 segment;
  u64 bus;
  u64 device;
  u64 function;
  // followed by pcilen bytes of ROM image (romdata)
};
static_assert(sizeof(pci_setup_rom) == 64);
static_assert(__builtin_offsetof(pci_setup_rom, vendor) == 16);
static_assert(__builtin_offsetof(pci_setup_rom, devid) == 18);
static_assert(__builtin_offsetof(pci_setup_rom, pcilen) == 24);
static_assert(__builtin_offsetof(pci_setup_rom, segment) == 32);
static_assert(__builtin_offsetof(pci_setup_rom, function) == 56);
