// One function per SEV platform operation of include/hw/, compiled in boot64
// mode, so that the bytes the image gets can be disassembled and checked.
#include "hw/cpu.h"

extern "C" {

void probe_vmgexit() { hw::vmgexit(); }

int probe_pvalidate(unsigned long vaddr, bool* no_change) {
  return hw::pvalidate(vaddr, false, true, no_change);
}

int probe_rmpadjust(unsigned long vaddr) {
  return hw::rmpadjust(vaddr, false, 1);
}

u8 probe_svsm_vmgexit(hw::SvsmRegs* regs, volatile u8* pending) {
  return hw::svsm_vmgexit(*regs, pending, 0);
}

void probe_irq_save_restore(void (*work)()) {
  const unsigned long flags = hw::irq_save();
  work();
  hw::irq_restore(flags);
}
}
