// The second test module: imports the first module's exports.
#include "kcore/module.h"
#include "kcore/printk.h"

extern "C" {
// C linkage makes these names match the unmangled symbols that testmod exports.
int testmod_add(int x);
extern int testmod_calls;

int testmod2_init(void) {
  // The call increments testmod_calls before it returns, so the count logged next already includes
  // it: 1 if nothing called testmod_add earlier.
  int r = testmod_add(1);
  pr_info("testmod2: add gives %d after %d calls\n", r, testmod_calls);
  return 0;
}

void testmod2_exit(void) { pr_info("testmod2: exit\n"); }
}

MODULE_INFO_BLOCK(MODINFO("license", "GPL")
                      MODINFO("description",
                              "Module host test module importing testmod")
                          MODINFO("depends", "testmod") MODINFO("intree", "Y")
                              MODINFO("name", "testmod2")
                                  MODINFO("retpoline", "Y")
                                      MODINFO("vermagic", KCORE_VERMAGIC));
MODULE_RECORD(testmod2, testmod2_init, testmod2_exit);
