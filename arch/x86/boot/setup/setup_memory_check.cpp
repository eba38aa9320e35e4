// Whether the memory the probe found holds what the protected-mode image
// uses: its loaded bytes, and the buffer it moves itself to. The image moves
// itself to the end of a buffer of init_size bytes at its output address
// (its load address aligned up to kernel_alignment, at least 16 MiB) and
// builds its first page tables there, before it has any console: on a
// machine without RAM there it would only fault and reset the machine,
// saying nothing. The setup can still say why, so it stops here with a
// message. Memory between the two (a reserved hole under 16 MiB, the BIOS
// area under a hook's address) is not used and not asked for.
//
// The protected-mode image runs with paging off at 32-bit addresses, so the
// walk is done in 32 bits (the setup's code is tight on room): entries are
// clipped at 4 GiB, and a buffer that would end above it is refused.
#include "boot/e820.h"
#include "boot/setup_header.h"
#include "setup.h"

namespace setup16 {

namespace {

// Where a loader put the protected-mode image: at 1 MiB (LOADFLAG_HIGH)
// unless code32_start names a place at or above it. A code32_start below
// 1 MiB is a loader's hook that goes on to the image at 1 MiB.
constexpr u32 HIGH_LOAD_ADDRESS = 0x100000;

u32 image_load_address() {
  const u32 start = bp().hdr.code32_start;
  return start < HIGH_LOAD_ADDRESS ? HIGH_LOAD_ADDRESS : start;
}

u32 image_output() {
  const u32 alignment = bp().hdr.kernel_alignment;
  const u32 mask = alignment ? alignment - 1 : 0;
  const u32 output = (image_load_address() + mask) & ~mask;
  return output < KERNEL_LOAD_BASE ? u32(KERNEL_LOAD_BASE) : output;
}

// The end of the RAM that runs on without a gap from `from`, by the e820
// table (entries in any order, touching or overlapping); `from` itself when
// no RAM entry holds it. Saturates at 4 GiB - 1.
u32 ram_end_from(u32 from) {
  const boot_params& p = bp();
  const u32 n =
      p.e820_entries < E820_TABLE_MAX ? p.e820_entries : u32(E820_TABLE_MAX);
  u32 end = from;
  // Each round moves the end on or stops: at most one round per entry.
  for (u32 round = 0; round < n; ++round) {
    const u32 before = end;
    for (u32 i = 0; i < n; ++i) {
      const boot_e820_entry& e = p.e820_table[i];
      if (e.type != E820_TYPE_RAM || e.addr > end) continue;
      const u32 into = end - u32(e.addr);
      const u32 size = e.size >> 32 ? ~u32(0) : u32(e.size);
      if (into >= size) continue;
      const u32 left = size - into;
      end = left > ~end ? ~u32(0) : end + left;
    }
    if (end == before) break;
  }
  return end;
}

}  // namespace

u64 image_buffer_end() { return u64(image_output()) + bp().hdr.init_size; }

// Without an e820 table nothing is known, and nothing is refused.
bool image_buffer_fits() {
  if (bp().e820_entries == 0) return true;
  const u32 load = image_load_address();
  return ram_end_from(load) >= u64(load) + u64(bp().hdr.syssize) * 16 &&
         ram_end_from(image_output()) >= image_buffer_end();
}

void realmode_memory_check() {
  if (image_buffer_fits()) return;
  setup_printf(
      "Unable to boot - not enough memory: the kernel needs RAM up to %u "
      "MiB.\n",
      static_cast<unsigned>((image_buffer_end() + 0xfffff) >> 20));
  die();
}

}  // namespace setup16
