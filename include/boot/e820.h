// The e820 memory map entry as boot_params and the e820 extension record
// carry it.
#pragma once

#include "hw/types.h"

struct __attribute__((packed)) boot_e820_entry {
  u64 addr;
  u64 size;
  u32 type;
};
static_assert(sizeof(boot_e820_entry) == 20);
static_assert(__builtin_offsetof(boot_e820_entry, addr) == 0);
static_assert(__builtin_offsetof(boot_e820_entry, size) == 8);
static_assert(__builtin_offsetof(boot_e820_entry, type) == 16);

// The kinds of memory an entry describes.
enum e820_type : u32 {
  E820_TYPE_RAM = 1,
  E820_TYPE_RESERVED = 2,
  E820_TYPE_ACPI = 3,
  E820_TYPE_NVS = 4,
  E820_TYPE_UNUSABLE = 5,
  E820_TYPE_PMEM = 7,
  E820_TYPE_SOFT_RESERVED = 0xefffffff,
};
