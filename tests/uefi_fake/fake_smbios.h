// SMBIOS data for the fake firmware: structures, the SMBIOS protocol over
// them, and the SMBIOS 2.x entry point with its structure table.
#pragma once

#include <string>
#include <vector>

#include "efi/smbios.h"
#include "fake_firmware.h"

namespace uefi_fake {

// One structure: the 4-byte header (type, length, handle), `fields` after
// it, then the string set (each string NUL-terminated, the set ended by one
// more NUL; two NULs for an empty set).
std::vector<u8> smbios_structure(u8 type, u16 handle,
                                 const std::vector<u8>& fields,
                                 const std::vector<std::string>& strings);

// A type 1 (system information) structure whose product name is string 2.
std::vector<u8> smbios_system_structure(u16 handle,
                                        const std::string& product_name);

// The SMBIOS protocol: GetNext walks these structures (copied into firmware
// memory) in order, with its optional type filter.
void install_smbios_protocol(Firmware& fw,
                             const std::vector<std::vector<u8>>& structures);

// The SMBIOS 2.x entry point as the SMBIOS_TABLE_GUID configuration table,
// with both checksums right, over a structure table of these bytes
// (concatenated). The table ends where its pool buffer ends, so a read past
// it faults. Returns the 31-byte entry point, for a test to damage.
u8* install_smbios2_table(Firmware& fw,
                          const std::vector<std::vector<u8>>& structures);

}  // namespace uefi_fake
