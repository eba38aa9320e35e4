// The VESA card: text and linear-framebuffer graphics modes of the VBE
// controller, the framebuffer description for the kernel core and the
// monitor's EDID block.
#include "setup.h"
#include "setup_string.h"
#include "video_card.h"

namespace setup16 {

namespace {

constexpr u16 kVbeOk = 0x004f;
constexpr u32 kVesaSignature = 0x41534556;  // "VESA"
// Ends the list, so it is tested before the filter on mode numbers, which would otherwise skip it
// and read on.
constexpr u16 kModeListEnd = 0xffff;
// An unterminated list is walked no further than this many entries.
constexpr u16 kModeListMax = 0x200;
constexpr u16 kLinearFramebuffer = 0x4000;  // mode-set flag

// Controller information (function 0x00). A VBE 2.0 controller writes the
// whole 512 bytes.
struct __attribute__((packed)) vbe_controller_info {
  u32 signature;
  u16 version;
  u32 oem;
  u32 capabilities;
  u16 mode_list_off;
  u16 mode_list_seg;
  u16 total_memory;  // 64 KiB units
  u16 oem_revision;
  u32 oem_vendor;
  u32 oem_product;
  u32 oem_product_revision;
  u8 reserved[222];
  u8 oem_data[256];
};
// The BIOS fills this record by byte offset, so a moved or resized field has to fail the build.
// The fixed part takes 34 bytes: 34 + 222 + 256 = 512.
static_assert(sizeof(vbe_controller_info) == 512);
static_assert(__builtin_offsetof(vbe_controller_info, version) == 0x04);
static_assert(__builtin_offsetof(vbe_controller_info, capabilities) == 0x0a);
static_assert(__builtin_offsetof(vbe_controller_info, mode_list_off) == 0x0e);
static_assert(__builtin_offsetof(vbe_controller_info, total_memory) == 0x12);
static_assert(__builtin_offsetof(vbe_controller_info, reserved) == 0x22);

// Mode information (function 0x01).
struct __attribute__((packed)) vbe_mode_info {
  u16 attributes;
  u8 window_a, window_b;
  u16 granularity, window_size, segment_a, segment_b;
  u32 window_function;
  u16 bytes_per_line;
  u16 width, height;
  u8 char_width, char_height;
  u8 planes;
  u8 bits_per_pixel;
  u8 banks;
  u8 memory_model;
  u8 bank_size;
  u8 image_pages;
  u8 reserved_page;
  u8 red_size, red_pos, green_size, green_pos;
  u8 blue_size, blue_pos, rsvd_size, rsvd_pos;
  u8 direct_colour_info;
  u32 framebuffer;
  u32 offscreen;
  u16 offscreen_size;
  u8 reserved[206];
};
static_assert(sizeof(vbe_mode_info) == 256);
static_assert(__builtin_offsetof(vbe_mode_info, bytes_per_line) == 0x10);
static_assert(__builtin_offsetof(vbe_mode_info, width) == 0x12);
static_assert(__builtin_offsetof(vbe_mode_info, planes) == 0x18);
static_assert(__builtin_offsetof(vbe_mode_info, memory_model) == 0x1b);
static_assert(__builtin_offsetof(vbe_mode_info, image_pages) == 0x1d);
static_assert(__builtin_offsetof(vbe_mode_info, red_size) == 0x1f);
static_assert(__builtin_offsetof(vbe_mode_info, rsvd_pos) == 0x26);
static_assert(__builtin_offsetof(vbe_mode_info, framebuffer) == 0x28);

// Supported, BIOS output, text.
constexpr u16 kTextMask = 0x15, kTextWant = 0x05;
// Supported, colour, graphics, linear framebuffer.
constexpr u16 kGraphicsWant = 0x99;
constexpr u8 kPackedPixel = 4, kDirectColour = 6;
constexpr u32 kDacSwitchable = 1;  // controller capability bit 0

// Shared by the probe and the mode set. Each get_mode_info call overwrites it, so it describes
// only the mode asked for last.
vbe_mode_info mode_buffer;
u16 controller_at;  // heap offset of the controller buffer, 0: no controller
// Stays 0 until a probe accepts a controller, which also keeps vesa_store_edid from asking for an
// EDID block.
u16 controller_version;

// Null until a probe has accepted a controller, so callers test the result before they read from
// it.
const vbe_controller_info* controller() {
  return controller_at ? heap_object<vbe_controller_info>(controller_at)
                       : nullptr;
}

// Bits 0 and 2 must be set and bit 4 clear. Attributes 0x0f pass, since 0x0f & 0x15 is 0x05; 0x1f
// gives 0x15 and fails.
bool is_text(const vbe_mode_info& m) {
  return (m.attributes & kTextMask) == kTextWant;
}
// All four bits must be set: 0x9b passes, 0x1b lacks bit 7 and fails. Bit 4 is required here and
// refused by is_text, so no mode passes both tests.
bool is_graphics(const vbe_mode_info& m) {
  return (m.attributes & kGraphicsWant) == kGraphicsWant;
}

// Function 0x01 for mode into mode_buffer.
bool get_mode_info(u16 mode) {
  // Cleared first, so that fields the BIOS leaves unwritten read as zero and not as values of the
  // previous mode.
  memset(&mode_buffer, 0, sizeof mode_buffer);
  return video_int_buffer(0x4f01, 0, mode, far_of(&mode_buffer)).ax == kVbeOk;
}

// Entries of the mode list at seg:off that may be read: up to the end of
// the controller buffer when the list lies in it, else kModeListMax, and
// never past the end of the segment.
u16 mode_list_limit(u16 seg, u16 off) {
  u32 limit = kModeListMax;
  // Compared as linear addresses, because different segment and offset pairs can name the same
  // byte. A list 0x22 bytes into the buffer gets (512 - 34) / 2 = 239 entries.
  const u32 list = linear_of({seg, off});
  const u32 buffer = linear_of({setup_segment(), controller_at});
  if (list >= buffer && list < buffer + sizeof(vbe_controller_info))
    limit = (buffer + sizeof(vbe_controller_info) - list) / 2;
  // Without this bound the 16-bit offset would wrap to the start of the segment. An offset of
  // 0xfff0 leaves 0x10 bytes, so 8 entries.
  const u32 to_segment_end = (0x10000 - u32(off)) / 2;
  return static_cast<u16>(limit < to_segment_end ? limit : to_segment_end);
}

// Walks the controller's mode list and puts one row on the heap for each usable mode. The rows are
// read as one array through video_vesa.modes, so nothing else may allocate from this heap during
// the walk. Returns the number of rows, 0 without a usable controller.
int vesa_probe() {
  controller_at = 0;
  controller_version = 0;
  const u16 at = video_heap_alloc(sizeof(vbe_controller_info), 2);
  if (!at) return 0;
  auto* info = heap_object<vbe_controller_info>(at);
  memset(info, 0, sizeof *info);
  const u16 status = video_int_buffer(0x4f00, 0, 0, {setup_segment(), at}).ax;
  if (status != kVbeOk || info->signature != kVesaSignature ||
      info->version < 0x0102)
    return 0;
  // Set before mode_list_limit, which locates the buffer through it. The buffer has to stay
  // allocated, since controller() reads it again when a mode is set.
  controller_at = at;
  controller_version = info->version;

  const u16 seg = info->mode_list_seg, off = info->mode_list_off;
  const u16 limit = mode_list_limit(seg, off);
  // The array begins where the first row will be allocated, so this alignment must match that of
  // the row allocations below.
  const u16 first = video_heap_next(2);
  video_vesa.modes = heap_object<mode_info>(first);
  int count = 0;
  for (u16 i = 0; i < limit; ++i) {
    const u16 mode = seg_read16(seg, static_cast<u16>(off + 2 * i));
    if (mode == kModeListEnd) break;
    // A full heap ends the walk but keeps the rows found so far.
    if (video_heap_free() < sizeof(mode_info)) break;
    // Only numbers up to 0x1ff are kept: 0x118 passes, 0x8118 is skipped. A stored number
    // therefore never carries the kLinearFramebuffer bit.
    if (mode & ~0x1ff) continue;
    if (!get_mode_info(mode)) continue;
    u16 depth = 0;
    if (is_text(mode_buffer)) {
      depth = 0;
    } else if (is_graphics(mode_buffer) &&
               (mode_buffer.memory_model == kPackedPixel ||
                mode_buffer.memory_model == kDirectColour) &&
               mode_buffer.planes == 1) {
      // A nonzero depth marks a graphics row; text rows keep 0. The menu prints the depth only
      // when it is nonzero, as in 1024x768x32.
      depth = mode_buffer.bits_per_pixel;
    } else {
      continue;
    }
    const u16 slot = video_heap_alloc(sizeof(mode_info), 2);
    if (!slot) break;
    *heap_object<mode_info>(slot) = {static_cast<u16>(mode + VIDEO_FIRST_VESA),
                                     mode_buffer.width, mode_buffer.height,
                                     depth};
    ++count;
  }
  return count;
}

// With 8 bits per pixel or fewer the colours come from the DAC: 8 bits wide
// when the controller can switch it, else 6.
void set_dac_colours(screen_info& si) {
  u8 width = 6;
  const vbe_controller_info* info = controller();
  if (info && (info->capabilities & kDacSwitchable)) {
    // BL 0 asks to set the width and BH 8 is the width wanted. If the BIOS refuses, 6 stands.
    if (video_int(0x10, 0x4f08, 0x0800).ax == kVbeOk) width = 8;
  }
  si.red_size = si.green_size = si.blue_size = si.rsvd_size = width;
  // These pixels are palette indexes without colour fields of their own, so the positions are all
  // 0.
  si.red_pos = si.green_pos = si.blue_pos = si.rsvd_pos = 0;
}

// The two fields are left as they were when the BIOS does not offer the interface.
void store_protected_mode_interface(screen_info& si) {
  const bios_regs& out = video_int(0x10, 0x4f0a);
  if (out.ax != kVbeOk) return;
  si.vesapm_seg = out.es;
  si.vesapm_off = out.di;
}

// Copies from mode_buffer, so the last get_mode_info call must have been for the mode just set.
void store_graphics_params() {
  screen_info& si = bp().screen_info;
  const vbe_mode_info& m = mode_buffer;
  si.orig_video_isVGA = VIDEO_TYPE_VLFB;
  si.vesa_attributes = m.attributes;
  si.lfb_linelength = m.bytes_per_line;
  si.lfb_width = m.width;
  si.lfb_height = m.height;
  si.lfb_depth = m.bits_per_pixel;
  si.pages = m.image_pages;
  si.lfb_base = m.framebuffer;
  si.red_size = m.red_size;
  si.red_pos = m.red_pos;
  si.green_size = m.green_size;
  si.green_pos = m.green_pos;
  si.blue_size = m.blue_size;
  si.blue_pos = m.blue_pos;
  si.rsvd_size = m.rsvd_size;
  si.rsvd_pos = m.rsvd_pos;
  const vbe_controller_info* info = controller();
  // Kept in the controller's 64 KiB units: 256 stands for 16 MiB.
  si.lfb_size = info ? info->total_memory : 0;
  // Has to follow the copies above, because it replaces the colour sizes and positions taken from
  // the mode information.
  if (m.bits_per_pixel <= 8) set_dac_colours(si);
  store_protected_mode_interface(si);
}

// Asks the BIOS about the mode again, since mode_buffer may hold another one by now. Returns 0
// once the mode is set, else -1; video_display and screen_info are written only after the BIOS has
// accepted the mode.
int vesa_set_mode(const mode_info* mode) {
  // Undoes the offset vesa_probe added, giving back the controller's own number.
  u16 vesa_mode = static_cast<u16>(mode->mode - VIDEO_FIRST_VESA);
  if (!get_mode_info(vesa_mode)) return -1;
  bool graphic;
  if (is_text(mode_buffer)) {
    graphic = false;
  } else if (is_graphics(mode_buffer)) {
    graphic = true;
    // Added only after get_mode_info, which takes the plain mode number; the flag belongs to the
    // set call.
    vesa_mode |= kLinearFramebuffer;
  } else {
    return -1;
  }
  if (video_int(0x10, 0x4f02, vesa_mode).ax != kVbeOk) return -1;
  video_display.graphic_mode = graphic;
  if (graphic) {
    store_graphics_params();
  } else {
    video_display.force_x = mode->x;
    video_display.force_y = mode->y;
    video_display.do_restore = true;
  }
  return 0;
}

}  // namespace

// The mode array is null here because vesa_probe builds it on the heap.
card_info video_vesa = {"VESA", vesa_set_mode,    vesa_probe,      nullptr, 0,
                        false,  VIDEO_FIRST_VESA, VIDEO_VESA_COUNT};

u16 vesa_version() { return controller_version; }

// Needs vesa_probe to have run, because the version it stored decides whether the display is asked
// at all.
void vesa_store_edid() {
  edid_info& edid = bp().edid_info;
  // Filled first, so that both early returns leave a known pattern of 0x13 bytes and no stale
  // data.
  memset(&edid, 0x13, sizeof edid);
  if (controller_version < 0x0200) return;
  // Display data channel: the capabilities, then EDID block 0.
  if (video_int_buffer(0x4f15, 0, 0, {0, 0}).ax != kVbeOk) return;
  video_int_buffer(0x4f15, 1, 0, far_of(&edid));
}

}  // namespace setup16
