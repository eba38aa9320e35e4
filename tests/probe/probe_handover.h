// What the probe reports of the firmware's hand-over: the EFI system table
// and its configuration tables named by boot_params.efi_info, and the PCI
// functions the command line asks about.
#pragma once

#include "boot/bootparam.h"

namespace probe {

// With an "EL64" or "EL32" efi_info: the system table's signature and
// revision, every configuration table (GUID, address, first bytes), the
// memory-map snapshot table and whether efi_info describes its map, the
// random-seed table and its size, the initrd table's base and size, and the
// measurement log (probe_event_log.h).
void report_efi_tables(const boot_params& bp);

// "probe.pci=BB:DD.F" (hexadecimal) and "probe.pci_class=CCSS" (base class
// and sub-class, hexadecimal) on the command line: each such function's
// class and command register, read through ports 0xCF8/0xCFC.
void report_pci(const char* cmdline);

}  // namespace probe
