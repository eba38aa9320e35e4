// The display description at offset 0 of boot_params: text-mode geometry and
// cursor (16-bit setup, early console) or a linear framebuffer (VESA mode,
// UEFI graphics output).
#pragma once

#include "hw/types.h"

struct __attribute__((packed)) screen_info {
  u8 orig_x;              // 0x00 cursor column
  u8 orig_y;              // 0x01 cursor row
  u16 ext_mem_k;          // 0x02 KiB above 1 MiB
  u16 orig_video_page;    // 0x04
  u8 orig_video_mode;     // 0x06
  u8 orig_video_cols;     // 0x07
  u8 flags;               // 0x08 bit 0: no cursor
  u8 unused2;             // 0x09
  u16 orig_video_ega_bx;  // 0x0a
  u16 unused3;            // 0x0c
  u8 orig_video_lines;    // 0x0e
  u8 orig_video_isVGA;    // 0x0f
  u16 orig_video_points;  // 0x10
  u16 lfb_width;          // 0x12
  u16 lfb_height;         // 0x14
  u16 lfb_depth;          // 0x16
  u32 lfb_base;           // 0x18
  u32 lfb_size;           // 0x1c
  u16 cl_magic;           // 0x20
  u16 cl_offset;          // 0x22
  u16 lfb_linelength;     // 0x24
  u8 red_size;            // 0x26
  u8 red_pos;             // 0x27
  u8 green_size;          // 0x28
  u8 green_pos;           // 0x29
  u8 blue_size;           // 0x2a
  u8 blue_pos;            // 0x2b
  u8 rsvd_size;           // 0x2c
  u8 rsvd_pos;            // 0x2d
  u16 vesapm_seg;         // 0x2e
  u16 vesapm_off;         // 0x30
  u16 pages;              // 0x32
  u16 vesa_attributes;    // 0x34
  u32 capabilities;       // 0x36
  u32 ext_lfb_base;       // 0x3a
  u8 _reserved[2];        // 0x3e
};

static_assert(sizeof(screen_info) == 64);
static_assert(__builtin_offsetof(screen_info, orig_x) == 0x00);
static_assert(__builtin_offsetof(screen_info, orig_y) == 0x01);
static_assert(__builtin_offsetof(screen_info, ext_mem_k) == 0x02);
static_assert(__builtin_offsetof(screen_info, orig_video_page) == 0x04);
static_assert(__builtin_offsetof(screen_info, orig_video_mode) == 0x06);
static_assert(__builtin_offsetof(screen_info, orig_video_cols) == 0x07);
static_assert(__builtin_offsetof(screen_info, flags) == 0x08);
static_assert(__builtin_offsetof(screen_info, orig_video_ega_bx) == 0x0a);
static_assert(__builtin_offsetof(screen_info, orig_video_lines) == 0x0e);
static_assert(__builtin_offsetof(screen_info, orig_video_isVGA) == 0x0f);
static_assert(__builtin_offsetof(screen_info, orig_video_points) == 0x10);
static_assert(__builtin_offsetof(screen_info, lfb_width) == 0x12);
static_assert(__builtin_offsetof(screen_info, lfb_height) == 0x14);
static_assert(__builtin_offsetof(screen_info, lfb_depth) == 0x16);
static_assert(__builtin_offsetof(screen_info, lfb_base) == 0x18);
static_assert(__builtin_offsetof(screen_info, lfb_size) == 0x1c);
static_assert(__builtin_offsetof(screen_info, lfb_linelength) == 0x24);
static_assert(__builtin_offsetof(screen_info, red_size) == 0x26);
static_assert(__builtin_offsetof(screen_info, rsvd_pos) == 0x2d);
static_assert(__builtin_offsetof(screen_info, vesapm_seg) == 0x2e);
static_assert(__builtin_offsetof(screen_info, vesapm_off) == 0x30);
static_assert(__builtin_offsetof(screen_info, pages) == 0x32);
static_assert(__builtin_offsetof(screen_info, vesa_attributes) == 0x34);
static_assert(__builtin_offsetof(screen_info, capabilities) == 0x36);
static_assert(__builtin_offsetof(screen_info, ext_lfb_base) == 0x3a);

// orig_video_isVGA values.
inline constexpr u8 VIDEO_TYPE_VGAC = 0x22;
inline constexpr u8 VIDEO_TYPE_VLFB = 0x23;  // VESA linear framebuffer
inline constexpr u8 VIDEO_TYPE_EFI = 0x70;   // UEFI framebuffer

// capabilities bits.
inline constexpr u32 VIDEO_CAPABILITY_SKIP_QUIRKS = 1u << 0;
inline constexpr u32 VIDEO_CAPABILITY_64BIT_BASE = 1u << 1;
