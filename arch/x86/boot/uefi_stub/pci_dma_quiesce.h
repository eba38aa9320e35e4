// Stopping PCI bus masters before the final memory map is taken
// ("efi=disable_early_pci_dma").
#pragma once

#include "hw/types.h"

// Disconnects the firmware's drivers from every PCI function that is not on
// bus 0 and is not a VGA display controller, then clears the bus-master
// enable bit of every PCI-to-PCI bridge. Never stops the boot: a failure
// skips one function (only a failed bridge write is reported), and a failed
// handle lookup ends the routine after its message.
EXTERN_C void quiesce_pci_dma();
