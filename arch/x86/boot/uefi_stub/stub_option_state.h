// The stub's option flags as the command-line parser leaves them; the parser
// (and the definition of stub_option_state) belong to the stub's
// command-line handling. Every flag is 0 until the parser sets it.
#pragma once

#include "hw/types.h"

struct stub_options {
  s32 mem_encrypt;  // 0 not given, 1 "on", -1 "off"
  u8 nokaslr;
  u8 nochunk;
  u8 disable_early_pci_dma;  // quiesce bus masters before leaving
  u8 nosoftreserve;
  u8 noinitrd;
  u8 no5lvl;
  u8 descriptor_warned;
  u8 optional_data_warned;
};
static_assert(sizeof(stub_options) == 12);
static_assert(__builtin_offsetof(stub_options, disable_early_pci_dma) == 6);

EXTERN_C stub_options stub_option_state;
