// Model of the framework's 8255 subdevice library: a 24-channel digital
// I/O subdevice on the chip's three data ports, set up with every channel
// an input.

#include <mutex>

#include "kcore/io.h"
#include "model.h"
#include "tellvo_state.h"

using namespace modhost;
using namespace modhost::tellvo::detail;

namespace {

// Drives an 8255 chip through port I/O on behalf of a subdevice. Setup stores the base port in a
// Chip owned by the subdevice's private_data, fills in the subdevice and writes the control word;
// after that insn_bits moves data between the subdevice's state and the three data ports. Setup
// must come before the other calls, since they read the Chip.
constexpr u32 I8255_CTRL_CW = 0x80;       // mode-set control word
constexpr u32 I8255_CTRL_A_IO = 0x10;     // port A input
constexpr u32 I8255_CTRL_C_HI_IO = 0x08;  // port C upper input
constexpr u32 I8255_CTRL_B_IO = 0x02;     // port B input
constexpr u32 I8255_CTRL_C_LO_IO = 0x01;  // port C lower input

struct Chip {
  unsigned long regbase;
};

// A clear group in io_bits means input, so its control bit is set. With io_bits 0 the word is 0x80
// + 0x10 + 0x02 + 0x01 + 0x08 = 0x9b; with 0x0000ff port A becomes an output and it is 0x8b. The
// write is also logged for chip_setup_writes.
void write_config(tellvo_subdevice* s) {
  const auto* chip = static_cast<const Chip*>(s->private_data);
  u32 config = I8255_CTRL_CW;
  if (!(s->io_bits & 0x0000ff)) config |= I8255_CTRL_A_IO;
  if (!(s->io_bits & 0x00ff00)) config |= I8255_CTRL_B_IO;
  if (!(s->io_bits & 0x0f0000)) config |= I8255_CTRL_C_LO_IO;
  if (!(s->io_bits & 0xf00000)) config |= I8255_CTRL_C_HI_IO;
  const unsigned long port = chip->regbase + I8255_CTRL_REG;
  outb(u8(config), u16(port));
  std::lock_guard lk(framework().mu);
  framework().setup_writes.push_back({port, u8(config)});
}

int insn_bits(tellvo_device*, tellvo_subdevice* s, tellvo_insn*,
              unsigned int* data) {
  const auto* chip = static_cast<const Chip*>(s->private_data);
  const unsigned int mask = data[0];
  if (mask) {
    // Only masked channels change: state 5 with mask 3 and data 2 becomes 4 | 2 = 6, and just port
    // A is written.
    s->state = (s->state & ~mask) | (data[1] & mask);
    if (mask & 0x0000ff) outb(u8(s->state), u16(chip->regbase));
    if (mask & 0x00ff00) outb(u8(s->state >> 8), u16(chip->regbase + 1));
    if (mask & 0xff0000) outb(u8(s->state >> 16), u16(chip->regbase + 2));
  }
  // All three ports are read back even when the mask is 0, which makes that a plain read. Port A
  // lands in bits 0 to 7, B in 8 to 15 and C in 16 to 23.
  data[1] = inb(u16(chip->regbase)) | (inb(u16(chip->regbase + 1)) << 8) |
            (inb(u16(chip->regbase + 2)) << 16);
  return 2;
}

}  // namespace

namespace modhost::tellvo::detail {

// private_data must be null or a Chip made here. Clearing it makes a second call harmless.
void free_subdevice_private(tellvo_subdevice* s) {
  delete static_cast<Chip*>(s->private_data);
  s->private_data = nullptr;
}

}  // namespace modhost::tellvo::detail

extern "C" {

int kcore_subdev_8255_io_init(tellvo_device*, tellvo_subdevice* s,
                              unsigned long regbase) {
  if (int err = injected_error("subdev_8255_io_init")) return err;
  // The whole register block must end at or below 0xffff. Subtracting on the limit's side keeps a
  // huge base from wrapping past the test.
  if (regbase > 0xffff - (I8255_SIZE - 1)) {
    violation("subdev_8255_io_init: base %#lx outside the port space", regbase);
    return -EINVAL;
  }
  if (allocation_fails(GFP_KERNEL, "subdev_8255_io_init")) return -ENOMEM;
  // Drops the Chip of an earlier setup. The failing exits are above, so a failed call leaves the
  // subdevice as it was.
  free_subdevice_private(s);
  s->private_data = new Chip{regbase};
  s->type = TELLVO_SUBD_DIO;
  s->subdev_flags = SDF_READABLE | SDF_WRITABLE;
  s->n_chan = 24;
  s->maxdata = 1;
  s->io_bits = 0;
  s->state = 0;
  s->insn_bits = insn_bits;
  write_config(s);
  return 0;
}

unsigned long kcore_subdev_8255_regbase(tellvo_subdevice* s) {
  const auto* chip = static_cast<const Chip*>(s->private_data);
  if (!chip) {
    violation("subdev_8255_regbase of a subdevice never set up");
    return 0;
  }
  return chip->regbase;
}

}  // extern "C"
