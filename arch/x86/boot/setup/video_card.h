// The setup's display drivers ("cards"), the modes they offer, the display
// state they share and the memory they take from the setup heap.
#pragma once

#include "hw/types.h"
#include "realmode_hw.h"

namespace setup16 {

// Mode identifiers.
inline constexpr u16 VIDEO_NORMAL = 0xffff;    // becomes VIDEO_80x25
inline constexpr u16 VIDEO_EXTENDED = 0xfffe;  // becomes VIDEO_8POINT
inline constexpr u16 VIDEO_ASK = 0xfffd;       // show the menu
inline constexpr u16 VIDEO_CURRENT = 0x0f04;   // leave the display alone
inline constexpr u16 VIDEO_80x25 = 0x0f00;
inline constexpr u16 VIDEO_8POINT = 0x0f01;
inline constexpr u16 VIDEO_80x43 = 0x0f02;
inline constexpr u16 VIDEO_80x28 = 0x0f03;
inline constexpr u16 VIDEO_80x30 = 0x0f05;
inline constexpr u16 VIDEO_80x34 = 0x0f06;
inline constexpr u16 VIDEO_80x60 = 0x0f07;
inline constexpr u16 VIDEO_FIRST_VESA = 0x0200;
inline constexpr u16 VIDEO_VESA_COUNT = 0x200;
inline constexpr u16 VIDEO_FIRST_BIOS = 0x0100;
inline constexpr u16 VIDEO_BIOS_COUNT = 0x80;
inline constexpr u16 VIDEO_RECALC = 0x8000;  // recompute the vertical end
// The menu's answer for "scan": the text read as a hexadecimal number in
// which every letter counts.
inline constexpr u32 VIDEO_SCAN = 0x1ccb7;

struct mode_info {
  u16 mode;
  u16 x;      // columns or pixels
  u16 y;      // rows or pixels
  u16 depth;  // bits per pixel, 0 for text
};
static_assert(sizeof(mode_info) == 8);
static_assert(__builtin_offsetof(mode_info, x) == 2);
static_assert(__builtin_offsetof(mode_info, y) == 4);
static_assert(__builtin_offsetof(mode_info, depth) == 6);

inline bool mode_visible(const mode_info& m) { return m.x != 0 || m.y != 0; }
// The identifier the menu shows and that selects the mode by resolution.
inline u16 mode_resolution_id(const mode_info& m) {
  return static_cast<u16>((m.y << 8) + m.x);
}

struct card_info {
  const char* label;
  int (*set_mode)(const mode_info* mode);  // 0 or -1
  int (*probe)();                          // number of modes
  const mode_info* modes;
  int mode_count;
  bool unsafe;  // probed only after "scan"
  u16 extra_first;
  u16 extra_count;
};

// In menu and search order: VGA, VESA, BIOS.
inline constexpr int VIDEO_CARD_COUNT = 3;
EXTERN_C card_info* const video_cards[VIDEO_CARD_COUNT];
EXTERN_C card_info video_vga;
EXTERN_C card_info video_vesa;
EXTERN_C card_info video_bios;

enum video_adapter : u8 { ADAPTER_CGA = 0, ADAPTER_EGA = 1, ADAPTER_VGA = 2 };

struct video_state {
  u8 adapter;
  u16 text_segment;  // 0xb000 for mode 7, else 0xb800
  u16 force_x;       // 0: take the BIOS value
  u16 force_y;
  bool graphic_mode;
  bool do_restore;
};
EXTERN_C video_state video_display;

// The setup heap, from SETUP_END up to heap_end, reset at the start of the
// video step. Blocks are offsets in the setup's segment.
void video_heap_reset();
u16 video_heap_free();
// A block of size bytes aligned to align (a power of two), or 0 when the
// heap has no room for it.
u16 video_heap_alloc(u16 size, u16 align);
// The next free offset, rounded up to align (where a growing list starts).
u16 video_heap_next(u16 align);
template <typename T>
T* heap_object(u16 offset) {
  return reinterpret_cast<T*>(setup_ptr(offset));
}

// One BIOS call from a fresh record (initregs) with AX, BX, CX and DX;
// the answer stays valid until the next call.
const bios_regs& video_int(u8 int_no, u16 ax, u16 bx = 0, u16 cx = 0,
                           u16 dx = 0);
// INT 10h with a buffer at ES:DI.
const bios_regs& video_int_buffer(u16 ax, u16 bx, u16 cx, far_ptr buffer);

// Cards and steps.
void probe_cards(bool unsafe);
bool mode_defined(u16 mode);
// 0 on success, -1 when no card takes the mode (identifiers above 0xffff
// included).
int video_set_mode(u32 mode);
u32 video_mode_menu();
void store_mode_params();
void vesa_store_edid();
// Version of the VBE controller found by the probe (0: none).
u16 vesa_version();

// VGA registers.
u16 vga_crtc();
u8 in_idx(u16 port, u8 index);
void out_idx(u8 value, u16 port, u8 index);

// BIOS data area (segment 0).
inline constexpr u16 BDA_COLUMNS = 0x44a;       // word
inline constexpr u16 BDA_ROWS_MINUS_1 = 0x484;  // byte
inline constexpr u16 BDA_FONT_HEIGHT = 0x485;   // word (low byte: height)

}  // namespace setup16
