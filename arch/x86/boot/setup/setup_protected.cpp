#include "hw/cpu.h"
#include "hw/io.h"
#include "setup.h"

namespace setup16 {

namespace {

// Null, a second null slot, flat 32-bit code and data (4 GiB, accessed),
// and a 32-bit task-state segment at 0x1000 for LTR. In initialised data:
// LTR marks the task-state descriptor busy.
__attribute__((section(".data"), aligned(16))) u64 setup_gdt[5] = {
    0, 0, 0x00cf9b000000ffffull, 0x00cf93000000ffffull, 0x0000890010000067ull,
};
constexpr u16 kGdtLimit = sizeof setup_gdt - 1;
static_assert(kGdtLimit == 0x27);

void io_delay() { hw::io_delay(); }

// Interrupts and NMI off, unless the loader's hook does that.
void realmode_switch_hook() {
  const u32 hook = bp().hdr.realmode_swtch;
  if (hook) {
    realmode_call_hook(hook);
  } else {
    hw::cli();
    hw::outb(0x70, 0x80);  // NMI off
    io_delay();
  }
}

void reset_coprocessor() {
  hw::outb(0xf0, 0);
  io_delay();
  hw::outb(0xf1, 0);
  io_delay();
}

// Mask every interrupt input but the cascade.
void mask_all_interrupts() {
  hw::outb(0xa1, 0xff);
  io_delay();
  hw::outb(0x21, 0xfb);
  io_delay();
}

}  // namespace

void realmode_enter_protected() {
  realmode_switch_hook();
  if (realmode_a20_enable()) {
    puts("A20 gate not responding, unable to boot...\n");
    die();
  }
  reset_coprocessor();
  mask_all_interrupts();
  load_null_idt();
  const gdt_pointer gdt = {kGdtLimit, linear_of(far_of(setup_gdt))};
  load_gdt(&gdt);
  protected_mode_jump(bp().hdr.code32_start, linear_of(far_of(&bp())));
}

}  // namespace setup16
