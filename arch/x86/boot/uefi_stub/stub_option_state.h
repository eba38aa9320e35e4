// The UEFI stub's option flags, parsed from the command line by
// scan_stub_cmdline_options (stub_cmdline.h), and the soft-reserve answer
// they give.
#pragma once

#include "hw/types.h"

struct stub_option_flags {
  s32 mem_encrypt;  // 0 not given, 1 "on", -1 "off"
  u8 nokaslr;
  u8 nochunk;
  u8 disable_early_pci_dma;
  u8 nosoftreserve;  // read only through __efi_soft_reserve_enabled
  u8 noinitrd;
  u8 no5lvl;
  // Each of unwrap_load_option_descriptor's two warnings prints at most
  // once per boot.
  u8 descriptor_warned;
  u8 optional_data_warned;
};

// All zero at start (zero-initialised data).
EXTERN_C stub_option_flags stub_option_state;

// True unless the last "efi" option with a value held "nosoftreserve":
// memory the firmware marks specific-purpose then stays out of general use.
// (Declared for every caller in efi_soft_reserve.h.)
EXTERN_C bool __efi_soft_reserve_enabled();
