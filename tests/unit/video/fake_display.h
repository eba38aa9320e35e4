// A PC display for the video mode selection's host tests: the video BIOS
// (INT 10h: modes, cursor, fonts, EGA/VGA queries, a VBE controller), the
// keyboard (INT 16h), the real-time clock (INT 1Ah) and the VGA registers
// behind ports 0x3b4-0x3df, with the BIOS data area and text memory kept in
// the simulated memory. Written from the published behaviour of these
// services and registers.
#pragma once

#include <deque>
#include <map>
#include <set>
#include <vector>

#include "hwsim.h"
#include "realmode_hw.h"

namespace video_test {

using setup16::bios_regs;

enum class Adapter { kCga, kEga, kVga };

struct VbeMode {
  u16 attributes;
  u16 width, height;
  u8 bpp = 0;
  u8 model = 0;  // memory model
  u8 planes = 1;
  u16 pitch = 0;
  u32 framebuffer = 0;
  u8 masks[8] = {};  // red size/pos, green, blue, reserved
  u8 pages = 0;
};

// VBE attribute sets.
inline constexpr u16 kVbeText = 0x0f;      // supported, BIOS output, colour
inline constexpr u16 kVbeGraphics = 0x9b;  // + graphics, linear framebuffer
inline constexpr u16 kVbeNoLinear = 0x1b;  // graphics without a framebuffer

// The VGA registers: CRT controller (colour and mono), miscellaneous
// output, attribute controller with its index/data flip-flop, graphics
// controller. Every write is logged.
struct VgaRegisters : hw::sim::PortDevice {
  struct Write {
    u16 port;
    int size;
    u32 value;
  };
  u8 crt[0x20] = {};
  u8 crt_index = 0;
  u8 misc = 0x67;  // colour addressing (bit 0 set)
  u8 attr[0x20] = {};
  u8 attr_index = 0;
  bool attr_data_next = false;
  u8 gc[0x10] = {};
  u8 gc_index = 0;
  std::vector<Write> writes;

  u32 read(u16 port, int size) override;
  void write(u16 port, int size, u32 value) override;
  // The CRT writes (index, value) in order, from either CRT port.
  std::vector<std::pair<u8, u8>> crt_writes(u16 base) const;
};

class FakeDisplay {
 public:
  // Installs the BIOS handlers and binds the VGA ports; the machine is in
  // mode 3, 80x25, cursor at (0, 0).
  explicit FakeDisplay(Adapter adapter = Adapter::kVga);
  ~FakeDisplay();

  // VBE controller: version 0 = none.
  u16 vbe_version = 0;
  u32 vbe_capabilities = 0;
  u16 vbe_total_memory = 64;  // 64 KiB units
  std::vector<u16> vbe_list;  // written as given (add 0xffff to end it)
  // Where the mode list lies: 0 = in the caller's buffer at offset 0x22,
  // else at vbe_list_seg:0.
  u16 vbe_list_seg = 0;
  std::map<u16, VbeMode> vbe_modes;
  bool vbe_pm_interface = false;
  bool vbe_ddc = false;
  u8 edid[128] = {};

  // BIOS text modes beyond 3 and 7: mode -> (columns, rows). Graphics modes
  // that take (attribute controller graphics bit set).
  std::map<u8, std::pair<u16, u16>> extra_text_modes;
  std::set<u8> graphics_modes;
  u8 extra_font = 16;  // font height of the extra text modes

  // What a mode set fills the text memory with.
  u16 clear_cell = 0x0720;

  // Keys the user types once the menu waits (after the first clock read),
  // and keys already in the buffer before that.
  std::deque<int> keys;
  std::deque<int> typed_ahead;
  // The clock's seconds advance once every this many clock reads.
  int reads_per_second = 3;

  // State.
  u8 mode = 3;
  u8 cursor_x = 0, cursor_y = 0;
  u8 cursor_start = 0x0d, cursor_end = 0x0e;
  u16 scan_lines = 400;
  u16 current_vbe_mode = 0;  // last VBE mode set (with its flags)
  int rtc_reads = 0;
  VgaRegisters vga;

  // BIOS data area and text memory.
  u16 columns() const;
  u16 rows() const;
  u8 font_height() const;
  void set_geometry(u16 columns, u16 rows, u8 font);
  u16 cell(u16 seg, int column, int row) const;
  void set_cell(u16 seg, int column, int row, u16 value);

  // The mode sets the BIOS saw (INT 10h AH = 0), in order.
  std::vector<u8> mode_sets() const;
  // The VBE mode sets (AX = 0x4f02) and the count of mode-information
  // queries (AX = 0x4f01).
  std::vector<u16> vbe_mode_sets() const;
  int vbe_mode_queries() const;

 private:
  void int10(bios_regs& r);
  void vbe(bios_regs& r);
  void set_mode(u8 requested);
  void clear_text(u16 seg);
  Adapter adapter_;
  u16 pending_scan_lines_ = 400;
};

}  // namespace video_test
