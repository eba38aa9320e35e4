/*
 * Asks the BIOS for the memory layout by three INT 15h calls, E820, E801 and 88h. Each has its own
 * field in boot_params and runs whatever the others gave.
 */
#include "setup.h"
#include "setup_string.h"

namespace setup16 {

namespace {

constexpr u32 kSmap = 0x534d4150;  // "SMAP"

void probe_e820() {
  boot_params& p = bp();
  boot_e820_entry buffer;
  bios_regs in, out;
  initregs(&in);
  in.ax = 0xe820;
  in.cx = sizeof buffer;
  in.edx = kSmap;
  const far_ptr at = far_of(&buffer);
  in.es = at.seg;
  in.di = at.off;
  unsigned count = 0;
  do {
    intcall(0x15, &in, &out);
    in.ebx = out.ebx;  // continuation
    if (out.eflags & EFLAGS_CF) break;
    if (out.eax != kSmap) {
      // Not the answer of an E820 BIOS: trust none of it.
      count = 0;
      break;
    }
    memcpy(&p.e820_table[count++], &buffer, sizeof buffer);
  } while (in.ebx && count < E820_TABLE_MAX);
  p.e820_entries = static_cast<u8>(count);
}

void probe_e801() {
  bios_regs in, out;
  initregs(&in);
  in.ax = 0xe801;
  intcall(0x15, &in, &out);
  if (out.eflags & EFLAGS_CF) return;
  u16 low = out.ax, high = out.bx;  // KiB 1-16 MiB, 64 KiB blocks above
  if (out.cx || out.dx) {
    low = out.cx;
    high = out.dx;
  }
  if (low > 0x3c00) return;
  // Memory above 16 MiB counts only when the 15 MiB below it are full, since the result is one
  // unbroken size: low = 0x3c00 and high = 0x100 give 16384 + 15360 = 31744 KiB.
  bp().alt_mem_k = low == 0x3c00 ? (u32(high) << 6) + low : low;
}

void probe_88() {
  bios_regs in, out;
  initregs(&in);
  in.ah = 0x88;
  intcall(0x15, &in, &out);
  bp().screen_info.ext_mem_k = out.ax;
}

}  // namespace

void realmode_memory_probe() {
  probe_e820();
  probe_e801();
  probe_88();
}

}  // namespace setup16
