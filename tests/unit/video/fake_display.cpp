/*
 * Simulates a PC's display at two levels sharing one state: port accesses go to VgaRegisters, and
 * INT 10h, 16h and 1Ah calls go to handlers the FakeDisplay constructor installs. Mode sets and
 * font loads store the text geometry in the BIOS data area of the simulated memory, and the size
 * and cell accessors read it back from there. A scan line choice is only stored when requested and
 * takes effect at the next mode set. The clock handler counts its reads, and that count decides
 * when the keyboard handler offers the queued keys.
 */
#include "fake_display.h"

#include <cstring>

#include "realmode_sim.h"

namespace video_test {

namespace sim = setup16::sim;

namespace {

constexpr u32 kEflagsCf = 0x0001;
constexpr u32 kEflagsZf = 0x0040;
// AL = 0x4f means the function is supported; AH is the status, 0 for success and 1 for failure.
constexpr u16 kVbeOk = 0x004f;
constexpr u16 kVbeFailed = 0x014f;

u8* bda(u16 off) { return sim::memory() + 0x400 + off; }

// One decimal digit per nibble, for 0 to 99: 37 becomes 0x37.
u8 bcd(int v) { return static_cast<u8>(((v / 10) << 4) | (v % 10)); }

}  // namespace

u32 VgaRegisters::read(u16 port, int) {
  switch (port) {
    case 0x3cc:
      return misc;
    case 0x3b4:
    case 0x3d4:
      return crt_index;
    case 0x3b5:
    case 0x3d5:
      return crt[crt_index];
    case 0x3ba:
    case 0x3da:
      attr_data_next = false;  // input status 1 resets the flip-flop
      return 0;
    case 0x3c0:
      return attr_index;
    case 0x3c1:
      return attr[attr_index];
    case 0x3ce:
      return gc_index;
    case 0x3cf:
      return gc[gc_index];
    default:
      return 0xff;
  }
}

void VgaRegisters::write(u16 port, int size, u32 value) {
  // Logged before decoding, so the log also holds writes that protection drops or that no case
  // handles.
  writes.push_back({port, size, value});
  auto crt_store = [this](u8 v) {
    // CR0-CR7 are write-protected while CR11 bit 7 is set (CR7 bit 4
    // excepted).
    if ((crt[0x11] & 0x80) && crt_index <= 7) {
      // With CR7 = 0x1f, writing 0 while protected leaves 0x0f: only bit 4 follows the new value.
      if (crt_index == 7) crt[7] = (crt[7] & ~0x10) | (v & 0x10);
      return;
    }
    crt[crt_index] = v;
  };
  const u8 b = static_cast<u8>(value);
  switch (port) {
    case 0x3b4:
    case 0x3d4:
      crt_index = b & 0x1f;
      // A word write carries the index in its low byte and the data in its high byte: 0x0e11
      // stores 0x0e in CR11, which lifts the write protection.
      if (size == 2) crt_store(static_cast<u8>(value >> 8));
      break;
    case 0x3b5:
    case 0x3d5:
      crt_store(b);
      break;
    case 0x3c2:
      misc = b;
      break;
    case 0x3c0:
      // One port takes index and data in turn. The flip-flop toggles on each write, so a caller
      // unsure of its state must read input status 1 first.
      if (!attr_data_next)
        attr_index = b & 0x1f;
      else
        attr[attr_index] = b;
      attr_data_next = !attr_data_next;
      break;
    case 0x3ce:
      gc_index = b & 0x0f;
      if (size == 2) gc[gc_index] = static_cast<u8>(value >> 8);
      break;
    case 0x3cf:
      gc[gc_index] = b;
      break;
    default:
      break;
  }
}

// Replays the log for one port pair, carrying the last index over to later data writes. Word
// 0x0e11 to base, or byte 0x11 to base and 0x0e to base + 1, both give {0x11, 0x0e}. Writes that
// protection blocked are included.
std::vector<std::pair<u8, u8>> VgaRegisters::crt_writes(u16 base) const {
  std::vector<std::pair<u8, u8>> out;
  u8 index = 0;
  for (const Write& w : writes) {
    if (w.port == base) {
      index = static_cast<u8>(w.value & 0x1f);
      if (w.size == 2) out.push_back({index, static_cast<u8>(w.value >> 8)});
    } else if (w.port == base + 1) {
      out.push_back({index, static_cast<u8>(w.value)});
    }
  }
  return out;
}

FakeDisplay::FakeDisplay(Adapter adapter) : adapter_(adapter) {
  hw::sim::bind_ports(0x3b4, 2, &vga);
  hw::sim::bind_ports(0x3ba, 1, &vga);
  hw::sim::bind_ports(0x3c0, 16, &vga);
  hw::sim::bind_ports(0x3d4, 2, &vga);
  hw::sim::bind_ports(0x3da, 1, &vga);
  sim::set_bios(0x10, [this](bios_regs& r) { int10(r); });
  sim::set_bios(0x16, [this](bios_regs& r) {
    // Typed-ahead keys come first; the others stay hidden until the clock has been read once.
    std::deque<int>* queue = !typed_ahead.empty() ? &typed_ahead
                             : rtc_reads > 0      ? &keys
                                                  : nullptr;
    if (queue && queue->empty()) queue = nullptr;
    if (r.ah == 0x00) {
      int key = '\r';  // nothing left to type: Enter
      // A blocking read takes the user's keys even before the first clock read, whereas the poll
      // below reports none.
      if (!queue && !keys.empty()) queue = &keys;  // waits for the user
      if (queue) {
        key = queue->front();
        queue->pop_front();
      }
      r.ax = static_cast<u16>(key & 0xff);
    } else if (r.ah == 0x01) {
      if (!queue) {
        r.eflags |= kEflagsZf;
      } else {
        r.eflags &= ~kEflagsZf;
        r.ax = static_cast<u16>(queue->front() & 0xff);
      }
    }
  });
  sim::set_bios(0x1a, [this](bios_regs& r) {
    if (r.ah != 0x02) return;
    // With 3 reads per second, reads 0 to 2 return second 0 and read 3 returns second 1. The hour
    // stays at 12, so only minutes and seconds move.
    const int seconds = rtc_reads++ / reads_per_second;
    r.dh = bcd(seconds % 60);
    r.cl = bcd((seconds / 60) % 60);
    r.ch = 0x12;
    r.eflags &= ~kEflagsCf;
  });
  // Must precede set_mode(3), which derives the font from it: 350 / 14, 200 / 8 and 400 / 16 all
  // make 25 rows.
  if (adapter_ == Adapter::kEga) pending_scan_lines_ = 350;
  if (adapter_ == Adapter::kCga) pending_scan_lines_ = 200;
  set_mode(3);
}

// The bound device is a member, so its ports must be released before it is destroyed.
FakeDisplay::~FakeDisplay() { hw::sim::unbind_ports(&vga); }

u16 FakeDisplay::columns() const {
  u16 v;
  std::memcpy(&v, sim::memory() + 0x44a, 2);
  return v;
}
u16 FakeDisplay::rows() const { return sim::memory()[0x484] + 1; }
u8 FakeDisplay::font_height() const { return sim::memory()[0x485]; }

// The BIOS data area holds the row count minus one, and the font height as a word whose high byte
// is cleared here.
void FakeDisplay::set_geometry(u16 cols, u16 rows, u8 font) {
  std::memcpy(bda(0x4a), &cols, 2);
  *bda(0x84) = static_cast<u8>(rows - 1);
  *bda(0x85) = font;
  *bda(0x86) = 0;
}

// The offset depends on the current column count: at 80 columns, column 2 of row 1 is at byte 164.
u16 FakeDisplay::cell(u16 seg, int column, int row) const {
  u16 v;
  std::memcpy(&v, sim::memory() + seg * 16 + 2 * (row * columns() + column), 2);
  return v;
}

void FakeDisplay::set_cell(u16 seg, int column, int row, u16 value) {
  std::memcpy(sim::memory() + seg * 16 + 2 * (row * columns() + column), &value,
              2);
}

void FakeDisplay::clear_text(u16 seg) {
  u8* p = sim::memory() + seg * 16;
  // 0x4000 two-byte cells fill 32 KiB, so clearing from 0xb000 ends just where segment 0xb800
  // begins.
  for (int i = 0; i < 0x4000; ++i) std::memcpy(p + 2 * i, &clear_cell, 2);
}

// Bit 7 of the request keeps the text memory: 0x83 sets mode 3 without clearing. Registers are
// changed directly, so a BIOS mode set leaves no entries in vga.writes.
void FakeDisplay::set_mode(u8 requested) {
  const u8 m = requested & 0x7f;
  const bool keep = requested & 0x80;
  u16 cols = 80, rows = 25;
  u8 font = 16;
  bool text = true;
  if (m == 3) {
    font = pending_scan_lines_ == 350   ? 14
           : pending_scan_lines_ == 200 ? 8
                                        : 16;
  } else if (m == 7) {
    font = 14;
  } else if (extra_text_modes.count(m)) {
    cols = extra_text_modes[m].first;
    rows = extra_text_modes[m].second;
    font = extra_font;
  } else if (graphics_modes.count(m)) {
    text = false;
  } else {
    return;  // the mode does not exist: nothing changes
  }
  mode = m;
  *bda(0x49) = m;
  scan_lines = pending_scan_lines_;
  // On a VGA the choice lasts for one mode set; EGA and CGA keep their fixed count.
  if (adapter_ == Adapter::kVga) pending_scan_lines_ = 400;
  cursor_x = cursor_y = 0;
  if (text) {
    vga.attr[0x10] &= ~1;
    vga.gc[6] &= ~1;
    vga.crt[0x0f] = 0;
    if (m == 7)
      vga.misc &= ~1;
    else
      vga.misc |= 1;
    set_geometry(cols, rows, font);
    if (!keep) clear_text(m == 7 ? 0xb000 : 0xb800);
  } else {
    vga.attr[0x10] |= 1;
    vga.gc[6] |= 1;
  }
}

// Functions an adapter lacks leave the registers as they came in, which is how a caller can tell
// they are missing.
void FakeDisplay::int10(bios_regs& r) {
  const bool ega_or_vga = adapter_ != Adapter::kCga;
  switch (r.ah) {
    case 0x00:
      set_mode(r.al);
      break;
    case 0x01:
      cursor_start = r.ch;
      cursor_end = r.cl;
      break;
    case 0x02:
      cursor_x = r.dl;
      cursor_y = r.dh;
      break;
    case 0x03:
      r.dl = cursor_x;
      r.dh = cursor_y;
      r.ch = cursor_start;
      r.cl = cursor_end;
      break;
    case 0x0f:
      r.al = mode;
      r.ah = static_cast<u8>(columns());
      r.bh = 0;
      break;
    case 0x11:
      if (!ega_or_vga) break;
      if (r.al == 0x11 || r.al == 0x12) {
        const u8 font = r.al == 0x11 ? 14 : 8;
        // The scan lines stay and the rows follow the font: 400 lines give 28 rows at height 14
        // and 50 at height 8.
        set_geometry(columns(), static_cast<u16>(scan_lines / font), font);
      }
      break;
    case 0x12:
      if (!ega_or_vga) break;
      if (r.bl == 0x10) {
        r.bh = 0;
        r.bl = 3;
      } else if (r.bl == 0x30 && adapter_ == Adapter::kVga) {
        pending_scan_lines_ = r.al == 0 ? 200 : r.al == 1 ? 350 : 400;
        r.al = 0x12;
      } else if (r.bl == 0x20 || r.bl == 0x34) {
        r.al = 0x12;
      }
      break;
    case 0x1a:
      if (r.al == 0x00 && adapter_ == Adapter::kVga) {
        r.al = 0x1a;
        r.bx = 0x0008;
      }
      break;
    case 0x4f:
      // Without a controller AX keeps the request value and never becomes 0x004f.
      if (vbe_version) vbe(r);
      break;
    default:
      break;
  }
}

void FakeDisplay::vbe(bios_regs& r) {
  switch (r.al) {
    case 0x00: {
      u8* b = sim::resolve(r.es, r.di);
      const size_t size = vbe_version >= 0x200 ? 512 : 256;
      std::memset(b, 0, size);
      // Filled before the mode list is written, so a list in this buffer without its 0xffff end
      // runs on into 0xabab entries.
      if (vbe_version >= 0x200) std::memset(b + 0x22, 0xab, size - 0x22);
      std::memcpy(b, "VESA", 4);
      std::memcpy(b + 4, &vbe_version, 2);
      std::memcpy(b + 0x0a, &vbe_capabilities, 4);
      u16 list_off = static_cast<u16>(r.di + 0x22), list_seg = r.es;
      if (vbe_list_seg) {
        list_off = 0;
        list_seg = vbe_list_seg;
        u8* far = sim::resolve(vbe_list_seg, 0);
        for (size_t i = 0; i < vbe_list.size(); ++i)
          std::memcpy(far + 2 * i, &vbe_list[i], 2);
      } else {
        for (size_t i = 0; i < vbe_list.size() && 0x22 + 2 * i < 512; ++i)
          std::memcpy(b + 0x22 + 2 * i, &vbe_list[i], 2);
      }
      std::memcpy(b + 0x0e, &list_off, 2);
      std::memcpy(b + 0x10, &list_seg, 2);
      std::memcpy(b + 0x12, &vbe_total_memory, 2);
      r.ax = kVbeOk;
      break;
    }
    case 0x01: {
      // Drops flag bits above the mode number, so 0x4101 finds 0x101. Modes absent from vbe_list
      // are still answered.
      auto it = vbe_modes.find(r.cx & 0x1ff);
      if (it == vbe_modes.end()) {
        r.ax = kVbeFailed;
        break;
      }
      const VbeMode& m = it->second;
      u8* b = sim::resolve(r.es, r.di);
      std::memcpy(b + 0x00, &m.attributes, 2);
      std::memcpy(b + 0x10, &m.pitch, 2);
      std::memcpy(b + 0x12, &m.width, 2);
      std::memcpy(b + 0x14, &m.height, 2);
      b[0x18] = m.planes;
      b[0x19] = m.bpp;
      b[0x1b] = m.model;
      b[0x1d] = m.pages;
      std::memcpy(b + 0x1f, m.masks, 8);
      std::memcpy(b + 0x28, &m.framebuffer, 4);
      r.ax = kVbeOk;
      break;
    }
    case 0x02: {
      auto it = vbe_modes.find(r.bx & 0x1ff);
      if (it == vbe_modes.end()) {
        r.ax = kVbeFailed;
        break;
      }
      current_vbe_mode = r.bx;
      const VbeMode& m = it->second;
      // Attribute bit 4 marks a graphics mode, which leaves the text geometry alone; for a text
      // mode width and height are in cells.
      if (m.attributes & 0x10) {
        vga.attr[0x10] |= 1;
        clear_text(0xb800);  // the display memory is cleared
      } else {
        set_geometry(m.width, m.height, 16);
        vga.crt[0x0f] = 0;
        clear_text(0xb800);
      }
      r.ax = kVbeOk;
      break;
    }
    case 0x08:
      // Capability bit 0 says the DAC can switch to 8 bits per colour, the width reported in BH.
      if (r.bl == 0 && (vbe_capabilities & 1)) {
        r.ax = kVbeOk;
        r.bh = 8;
      } else {
        r.ax = kVbeFailed;
      }
      break;
    case 0x0a:
      if (!vbe_pm_interface) {
        r.ax = kVbeFailed;
        break;
      }
      r.ax = kVbeOk;
      r.es = 0xc000;
      r.di = 0x1234;
      r.cx = 0x0100;
      break;
    case 0x15:
      if (!vbe_ddc) {
        r.ax = kVbeFailed;
      } else if (r.bl == 0) {
        r.ax = kVbeOk;
        r.bx = 0x0102;
      } else if (r.bl == 1) {
        std::memcpy(sim::resolve(r.es, r.di), edid, sizeof edid);
        r.ax = kVbeOk;
      }
      break;
    default:
      break;
  }
}

// Taken from the call log, so refused modes count too, while the constructor's own set_mode(3)
// does not.
std::vector<u8> FakeDisplay::mode_sets() const {
  std::vector<u8> out;
  for (const auto& c : sim::calls_to(0x10, 0x00)) out.push_back(c.in.al);
  return out;
}

std::vector<u16> FakeDisplay::vbe_mode_sets() const {
  std::vector<u16> out;
  for (const auto& c : sim::calls_to(0x10, 0x4f))
    if (c.in.al == 0x02) out.push_back(c.in.bx);
  return out;
}

int FakeDisplay::vbe_mode_queries() const {
  int n = 0;
  for (const auto& c : sim::calls_to(0x10, 0x4f))
    if (c.in.al == 0x01) ++n;
  return n;
}

}  // namespace video_test
