// Host builds: the 64-bit encryption-bit self-test is assembly in the image
// (early_mem_encrypt.S, proven in a CPU emulator). This model takes the same
// steps through the platform layer, so host tests of its callers see them.
#include "hw/cpu.h"
#include "sev_guest_setup.h"

#if !defined(HW_BARE_METAL)
namespace {
constexpr unsigned long kCr4Pge = 0x80;
volatile u64 host_probe_word = 0;
}  // namespace

u64 cbit_selftest64(u64 root) {
  if (encryption_mask == 0 || sev_status_value == 0) return root;
  const unsigned long cr4 = hw::read_cr4();
  hw::write_cr4(cr4 & ~kCr4Pge);
  unsigned long value;
  while (!hw::rdrand(&value)) {
  }
  host_probe_word = value;
  const unsigned long cr3 = hw::read_cr3();
  hw::write_cr3(root);
  const u64 seen = host_probe_word;
  hw::write_cr3(cr3);
  hw::write_cr4(cr4);
  if (seen != value)
    for (;;) hw::hlt();
  return root;
}
#endif
