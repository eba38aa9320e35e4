// A small module for the module host's own tests: a parameter, port I/O
// (plain and string forms), interrupt masking by instruction and by call,
// a debug record,
// an allocation, a lock, exports of a function and an object, init and exit.
#include "kcore/io.h"
#include "kcore/module.h"
#include "kcore/printk.h"
#include "kcore/slab.h"
#include "kcore/spinlock.h"

static int io_base = 0x300;
MODULE_PARAM_INT(io_base, 0444);
static int answer = 42;
MODULE_PARAM_INT(answer, 0644);

static DEFINE_SPINLOCK(testmod_lock);
static u8* scratch;

extern "C" {

int testmod_calls = 0;

// Adds the device's scratch register to x.
int testmod_add(int x) {
  unsigned long flags;
  spin_lock_irqsave(&testmod_lock, flags);
  ++testmod_calls;
  int r = x + inb(static_cast<u16>(io_base));
  pr_debug("testmod: add %d gives %d\n", x, r);
  spin_unlock_irqrestore(&testmod_lock, flags);
  return r;
}

int testmod_init(void) {
  scratch = static_cast<u8*>(kzalloc(16, GFP_KERNEL));
  if (!scratch) return -ENOMEM;
  const u16 base = static_cast<u16>(io_base);
  outb(static_cast<u8>(answer), base);
  outw(0x1234, static_cast<u16>(base + 2));
  outl(0xdeadbeef, static_cast<u16>(base + 4));
  asm volatile("cli" ::: "memory");
  u8 echo = inb(base);
  u16 w = inw(static_cast<u16>(base + 2));
  asm volatile("sti" ::: "memory");
  insb(static_cast<u16>(base + 8), scratch, 4);
  outsb(static_cast<u16>(base + 9), scratch, 4);
  insw(static_cast<u16>(base + 10), scratch + 4, 2);
  outsl(static_cast<u16>(base + 12), scratch + 4, 1);
  outb(0x55, 0x80);  // a constant port below 256: the immediate form
  if (inb(0x84) != 0xff) return -EIO;
  pr_info("testmod: base %#x answer %d echo %d word %#x\n", io_base, answer,
          echo, w);
  return 0;
}

void testmod_exit(void) {
  kfree(scratch);
  pr_info("testmod: exit after %d calls\n", testmod_calls);
}

}  // extern "C"

MODULE_INFO_BLOCK(
    MODINFO("license", "GPL") MODINFO("description", "Module host test module")
        MODINFO("parm", "io_base:I/O base of the test device")
            MODINFO("parmtype", "io_base:int") MODINFO("parmtype", "answer:int")
                MODINFO("depends", "") MODINFO("intree", "Y")
                    MODINFO("name", "testmod") MODINFO("retpoline", "Y")
                        MODINFO("vermagic", KCORE_VERMAGIC));
MODULE_RECORD(testmod, testmod_init, testmod_exit);
EXPORT_TABLE(EXPORT_ENTRY(testmod_add), EXPORT_ENTRY(testmod_calls));
