// The GHCB page in the layout of AMD's GHCB specification (page offsets,
// little-endian), the boot GHCB page and its set-up.
#pragma once

#include "hw/types.h"

struct __attribute__((packed)) ghcb_save_area {
  u8 reserved_0[0x140];
  u64 xss;  // 0x140
  u8 reserved_1[0x1F8 - 0x148];
  u64 rax;  // 0x1F8
  u8 reserved_2[0x308 - 0x200];
  u64 rcx;  // 0x308
  u64 rdx;  // 0x310
  u64 rbx;  // 0x318
  u8 reserved_3[0x390 - 0x320];
  u64 sw_exit_code;    // 0x390
  u64 sw_exit_info_1;  // 0x398
  u64 sw_exit_info_2;  // 0x3A0
  u64 sw_scratch;      // 0x3A8
  u8 reserved_4[0x3E8 - 0x3B0];
  u64 xcr0;             // 0x3E8
  u64 valid_bitmap[2];  // 0x3F0: bit n marks the 8 bytes at 8 * n valid
  u64 x87_state_gpa;    // 0x400
};
static_assert(sizeof(ghcb_save_area) == 1032);
static_assert(__builtin_offsetof(ghcb_save_area, xss) == 0x140);
static_assert(__builtin_offsetof(ghcb_save_area, rax) == 0x1F8);
static_assert(__builtin_offsetof(ghcb_save_area, rcx) == 0x308);
static_assert(__builtin_offsetof(ghcb_save_area, rbx) == 0x318);
static_assert(__builtin_offsetof(ghcb_save_area, sw_exit_code) == 0x390);
static_assert(__builtin_offsetof(ghcb_save_area, sw_scratch) == 0x3A8);
static_assert(__builtin_offsetof(ghcb_save_area, xcr0) == 0x3E8);
static_assert(__builtin_offsetof(ghcb_save_area, valid_bitmap) == 0x3F0);

struct __attribute__((packed)) ghcb {
  ghcb_save_area save;
  u8 reserved_save[0x800 - sizeof(ghcb_save_area)];
  u8 shared_buffer[2032];  // 0x800
  u8 reserved_1[10];
  u16 protocol_version;  // 0xFFA
  u32 ghcb_usage;        // 0xFFC
};
static_assert(sizeof(ghcb) == 4096);
static_assert(__builtin_offsetof(ghcb, shared_buffer) == 0x800);
static_assert(__builtin_offsetof(ghcb, protocol_version) == 0xFFA);
static_assert(__builtin_offsetof(ghcb, ghcb_usage) == 0xFFC);

// The valid-bitmap bit of a save-area field at page offset.
constexpr unsigned ghcb_valid_bit(u64 offset) { return unsigned(offset / 8); }
inline void ghcb_mark_valid(ghcb* page, u64 offset) {
  const unsigned bit = ghcb_valid_bit(offset);
  page->save.valid_bitmap[bit / 64] |= 1ull << (bit % 64);
}

inline constexpr u64 NAE_TERMINATE = 0x8000FFFE;

// The boot GHCB page (4 KiB aligned, zero-initialised data), and its address
// while it is set up (else 0).
EXTERN_C u8 stub_ghcb_page[4096];
EXTERN_C u64 stub_ghcb_ptr;
// Sets up the boot GHCB page; false when it could not be.
EXTERN_C bool prepare_stub_ghcb();
