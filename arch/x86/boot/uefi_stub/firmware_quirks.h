// What particular firmware holds or needs: PCI option ROMs copied for the
// kernel core, Apple's device properties and OS announcement, old AMI
// firmware, and the SMBIOS lookups behind the Apple step.
#pragma once

#include "boot/bootparam.h"
#include "efi/efi_types.h"
#include "efi/smbios.h"
#include "hw/types.h"

// Every PCI option ROM of 1 byte to 16 MiB becomes a SETUP_KIND_PCI_ROM
// record at the end of the setup_data chain. Never stops the boot.
EXTERN_C void collect_pci_option_roms(boot_params* bp);
// On firmware whose vendor text is "Apple": the device properties as a
// SETUP_KIND_DEVICE_PROPS record and, on 64-bit firmware of the listed
// MacBook Pro models, the OS vendor and version announced to the firmware.
EXTERN_C void apply_apple_quirks(boot_params* bp);
// UEFI 2.0 or older firmware whose vendor text is "American Megatrends".
EXTERN_C bool old_ami_firmware();

// The firmware vendor text of the system table equals `expected` (compared
// up to and with its terminating NUL, never past the firmware's).
bool firmware_vendor_is(const char16_t* expected);

// The first SMBIOS record of `type` through the SMBIOS protocol, or null.
EXTERN_C const efi_smbios_table_header_t* smbios_record_by_type(u8 type);
// String `*number` of the record's string set (0 and 1 give the first), or
// null when the set has fewer strings.
EXTERN_C const char* smbios_indexed_string(
    const efi_smbios_table_header_t* record, const u8* number);
// The product name of the system-information record (type 1): through the
// SMBIOS protocol, else from the SMBIOS 2.x structure table (64-bit
// firmware); null when there is none. Reads stay inside each record and the
// table.
const char* smbios_system_product_name();
