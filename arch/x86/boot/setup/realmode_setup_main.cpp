#include "cpu_capabilities.h"
#include "hw/cpu.h"
#include "hw/io.h"
#include "setup.h"
#include "setup_string.h"
#include "video.h"

namespace setup16 {

// The record lies in the zero-initialised data; the entry clears it.
boot_params setup_boot_params;
__attribute__((section(".data"))) u16 heap_end = SETUP_END;

void initregs(bios_regs* regs) {
  memset(regs, 0, sizeof *regs);
  regs->eflags = EFLAGS_CF;
  regs->ds = regs->es = setup_segment();
  regs->fs = read_fs();
  regs->gs = read_gs();
}

void die() {
  for (;;) hw::hlt();
}

void copy_boot_header() {
  memcpy(&bp().hdr, setup_ptr(SETUP_HEADER_AT), sizeof(setup_header));
}

// A loader of the old protocol puts the magic 0xa33f at offset 0x20 and the
// command line's offset at 0x22.
void old_cmdline_protocol() {
  constexpr u16 kOldCmdlineMagic = 0xa33f;
  setup_header& hdr = bp().hdr;
  if (hdr.cmd_line_ptr != 0) return;
  u16 magic, offset;
  memcpy(&magic, setup_ptr(0x20), 2);
  memcpy(&offset, setup_ptr(0x22), 2);
  if (magic != kOldCmdlineMagic) return;
  const u32 segment =
      offset < hdr.setup_move_size ? setup_segment() : u32(0x9000);
  hdr.cmd_line_ptr = (segment << 4) + offset;
}

void heap_setup() {
  if (heap_valid()) {
    const u32 below_stack = stack_pointer() - SETUP_STACK_SIZE;
    const u32 declared = u32(bp().hdr.heap_end_ptr) + 0x200;
    const u32 end = below_stack < declared ? below_stack : declared;
    heap_end = static_cast<u16>(end);
  } else {
    puts("WARNING: Ancient bootloader, some functionality may be limited!\n");
  }
}

void keyboard_setup() {
  bios_regs in, out;
  initregs(&in);
  in.ah = 0x02;  // shift-key state
  intcall(0x16, &in, &out);
  bp().kbd_status = out.al;

  initregs(&in);
  in.ax = 0x0305;  // fastest typematic rate, shortest delay
  intcall(0x16, &in, nullptr);
}

// The speed-step interface: the answer is stored whatever the carry says.
void ist_probe() {
  bios_regs in, out;
  initregs(&in);
  in.ax = 0xe980;
  in.edx = 0x47534943;
  intcall(0x15, &in, &out);
  ist_info& ist = bp().ist_info;
  ist.signature = out.eax;
  ist.command = out.ebx;
  ist.event = out.ecx;
  ist.perf_level = out.edx;
}

namespace {

// Tell the BIOS the operating mode it will hand over to: long mode.
void set_bios_mode() {
  bios_regs in;
  initregs(&in);
  in.ax = 0xec00;
  in.bx = 2;
  intcall(0x15, &in, nullptr);
}

}  // namespace

void realmode_setup_main() {
  install_port_hooks();
  copy_boot_header();
  old_cmdline_protocol();
  realmode_console_setup();
  if (!cmdline_readable() || cmdline_find_option_bool("debug"))
    puts("early console in setup code\n");
  heap_setup();
  if (realmode_cpu_check()) {
    puts("Unable to boot - please use a kernel appropriate for your CPU.\n");
    die();
  }
  set_bios_mode();
  realmode_memory_probe();
  realmode_memory_check();
  keyboard_setup();
  if (cpu_capability_record.level > 5) ist_probe();
  realmode_disk_probe();
  realmode_video_setup();
  realmode_enter_protected();
}

}  // namespace setup16
