// The fake firmware's SMBIOS data.
#include "fake_smbios.h"

#include <cstring>
#include <memory>

#include "fake_internal.h"

namespace uefi_fake {

namespace {

constexpr u8 ENTRY_POINT_LENGTH = 0x1f;

// Returns the byte that brings the sum of the range to 0 modulo 256: a sum of 0xf0 gives 0x10, and
// a sum of 0 gives 0x100, cut to 0. The checksum's own byte lies in the range summed, so it must
// still be 0 when this runs.
u8 checksum_for(const u8* p, size_t n) {
  u8 sum = 0;
  for (size_t i = 0; i < n; ++i) sum = static_cast<u8>(sum + p[i]);
  return static_cast<u8>(0x100 - sum);
}

}  // namespace

std::vector<u8> smbios_structure(u8 type, u16 handle,
                                 const std::vector<u8>& fields,
                                 const std::vector<std::string>& strings) {
  // The length byte counts the header and the fields but not the strings, so there is room for at
  // most 251 field bytes. The handle is stored low byte first: 0x1234 becomes 34 12.
  std::vector<u8> s = {type, static_cast<u8>(4 + fields.size()),
                       static_cast<u8>(handle), static_cast<u8>(handle >> 8)};
  for (u8 field : fields) s.push_back(field);
  for (const std::string& text : strings) {
    s.insert(s.end(), text.begin(), text.end());
    s.push_back(0);
  }
  // An empty set needs two NULs. Otherwise the last string's own NUL is the first of the pair.
  if (strings.empty()) s.push_back(0);
  s.push_back(0);
  return s;
}

std::vector<u8> smbios_system_structure(u16 handle,
                                        const std::string& product_name) {
  // Manufacturer (string 1), product name (string 2), version, serial
  // number, then the UUID and wake-up type of SMBIOS 2.1.
  std::vector<u8> fields = {1, 2, 0, 0};
  // Zeroes the 16-byte UUID and the wake-up type: 21 field bytes, so the structure's length byte
  // is 25.
  fields.resize(4 + 16 + 1, 0);
  return smbios_structure(1, handle, fields, {"Maker", product_name});
}

void install_smbios_protocol(Firmware& fw,
                             const std::vector<std::vector<u8>>& structures) {
  // Shared ownership, because the GetNext callback uses the list after this function has returned.
  auto records = std::make_shared<std::vector<u8*>>();
  for (const auto& s : structures) {
    u8* copy = static_cast<u8*>(fw.firmware_alloc(s.size(), 8));
    std::memcpy(copy, s.data(), s.size());
    records->push_back(copy);
  }
  void* smbios = fw.make_interface<efi_smbios_protocol>([&](auto* p) {
    p->MajorVersion = 3;
    fw.bind(
        p->GetNext, "GetNext",
        [records](void*, u16* handle, u8* type,
                  efi_smbios_table_header_t** record,
                  efi_handle_t* producer) -> efi_status_t {
          if (!handle || !record) return EFI_INVALID_PARAMETER;
          size_t i = 0;
          // The reserved handle starts the walk at the first record. Any other handle must name a
          // record, whatever its type, and the search goes on after it; an unknown one fails and
          // leaves the caller's handle unchanged. Running off the end sets the handle back to the
          // reserved value, so the next call starts over.
          if (*handle != SMBIOS_HANDLE_PI_RESERVED) {
            while (i < records->size() &&
                   reinterpret_cast<efi_smbios_table_header_t*>((*records)[i])
                           ->handle != *handle)
              ++i;
            if (i == records->size()) return EFI_NOT_FOUND;
            ++i;
          }
          for (; i < records->size(); ++i) {
            auto* r =
                reinterpret_cast<efi_smbios_table_header_t*>((*records)[i]);
            if (type && r->type != *type) continue;
            *handle = r->handle;
            *record = r;
            if (producer) *producer = nullptr;
            return EFI_SUCCESS;
          }
          *handle = SMBIOS_HANDLE_PI_RESERVED;
          return EFI_NOT_FOUND;
        });
  });
  fw.install(fw.new_handle(), EFI_SMBIOS_PROTOCOL_GUID, smbios);
}

u8* install_smbios2_table(Firmware& fw,
                          const std::vector<std::vector<u8>>& structures) {
  std::vector<u8> table;
  for (const auto& s : structures)
    table.insert(table.end(), s.begin(), s.end());
  void* buffer = nullptr;
  // An empty table still gets a one-byte buffer, so the entry point has an address to hold, while
  // its length field stays 0.
  if (fw.services.AllocatePool(EfiBootServicesData,
                               table.empty() ? 1 : table.size(),
                               &buffer) != EFI_SUCCESS) {
    detail::fail("fake SMBIOS: no pool for the structure table");
    return nullptr;
  }
  fw.keep(buffer);
  if (!table.empty()) std::memcpy(buffer, table.data(), table.size());

  u8* entry = static_cast<u8*>(fw.firmware_alloc(ENTRY_POINT_LENGTH, 16));
  std::memcpy(entry, "_SM_", 4);
  entry[5] = ENTRY_POINT_LENGTH;
  entry[6] = 2;  // SMBIOS 2.8
  entry[7] = 8;
  std::memcpy(entry + 16, "_DMI_", 5);
  // The entry point stores the table's length in 16 bits and its address in 32, so the table must
  // stay below 64 KiB and its buffer below 4 GiB.
  const u16 length = static_cast<u16>(table.size());
  const u32 address = static_cast<u32>(reinterpret_cast<uintptr_t>(buffer));
  std::memcpy(entry + 22, &length, 2);
  std::memcpy(entry + 24, &address, 4);
  const u16 count = static_cast<u16>(structures.size());
  std::memcpy(entry + 28, &count, 2);
  entry[30] = 0x28;
  // The order matters: this inner checksum over bytes 16 to 30 is itself covered by the outer one,
  // which must come last. A field changed after either would make the sums wrong.
  entry[21] = checksum_for(entry + 16, 15);
  entry[4] = checksum_for(entry, ENTRY_POINT_LENGTH);
  fw.install_table(SMBIOS_TABLE_GUID, entry);
  return entry;
}

}  // namespace uefi_fake
