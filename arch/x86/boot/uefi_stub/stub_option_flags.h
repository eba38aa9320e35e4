// The option flags the stub's command-line parser sets, all zero until it
// runs.
#pragma once

#include "hw/types.h"

struct stub_options {
  s32 mem_encrypt;  // 0 not given, 1 "on", -1 "off"
  u8 nokaslr;
  u8 nochunk;  // files are read whole instead of in 1 MiB pieces
  u8 disable_early_pci_dma;
  u8 nosoftreserve;
  u8 noinitrd;  // no initrd from any source
  u8 no5lvl;
  u8 descriptor_warned;
  u8 optional_data_warned;
};

EXTERN_C stub_options stub_option_state;
