// Whether the memory the probe found holds the buffer the protected-mode
// image runs in. The image moves itself to the end of a buffer of init_size
// bytes at its output address (its load address aligned up to
// kernel_alignment, at least 16 MiB) and builds its first page tables there,
// before it has any console: on a machine whose memory ends below that
// buffer's end it would only fault and reset the machine, saying nothing.
// The setup can still say why, so it stops here with a message.
#include "boot/e820.h"
#include "boot/setup_header.h"
#include "setup.h"

namespace setup16 {

namespace {

// The end of the RAM that runs on without a gap from `from`, by the e820
// table (entries in any order, touching or overlapping); `from` itself when
// no RAM entry holds it.
u64 ram_end_from(u64 from) {
  const boot_params& p = bp();
  const u32 n =
      p.e820_entries < E820_TABLE_MAX ? p.e820_entries : u32(E820_TABLE_MAX);
  u64 end = from;
  // Each round moves the end on or stops: at most one round per entry.
  for (u32 round = 0; round < n; ++round) {
    const u64 before = end;
    for (u32 i = 0; i < n; ++i) {
      const boot_e820_entry& e = p.e820_table[i];
      const u64 e_end = e.addr + e.size;
      if (e.type == E820_TYPE_RAM && e.addr <= end && e_end > end) end = e_end;
    }
    if (end == before) break;
  }
  return end;
}

}  // namespace

u64 image_buffer_end() {
  const setup_header& hdr = bp().hdr;
  const u32 mask = hdr.kernel_alignment ? hdr.kernel_alignment - 1 : 0;
  u64 output = (u64(hdr.code32_start) + mask) & ~u64(mask);
  if (output < KERNEL_LOAD_BASE) output = KERNEL_LOAD_BASE;
  return output + hdr.init_size;
}

// Without an e820 table nothing is known, and nothing is refused. The
// buffer runs from the output address: RAM must reach its end without a
// gap from the protected-mode image's load address on.
bool image_buffer_fits() {
  return bp().e820_entries == 0 ||
         ram_end_from(bp().hdr.code32_start) >= image_buffer_end();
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
