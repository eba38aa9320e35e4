// SMBIOS records: through the firmware's SMBIOS protocol, or by walking the
// SMBIOS 2.x structure table, and the strings of a record's string set.
#include "config_table_lookup.h"
#include "efi/smbios.h"
#include "firmware_quirks.h"
#include "firmware_services.h"
#include "hw/phys.h"
#include "protocol_calls.h"

namespace {

// The SMBIOS 2.x entry point, as far as the walk reads it.
constexpr u8 ENTRY_LENGTH_AT = 5;
constexpr u8 DMI_AT = 16;
constexpr u8 DMI_CHECKSUMMED = 15;
constexpr u8 TABLE_LENGTH_AT = 22;
constexpr u8 TABLE_ADDRESS_AT = 24;
constexpr u8 ENTRY_MIN_LENGTH = 0x1f;

constexpr u8 SMBIOS_TYPE_SYSTEM = 1;
constexpr u8 SMBIOS_TYPE_END = 127;
// Offset of the product-name string number in a type 1 record.
constexpr u8 SYSTEM_PRODUCT_NAME = 5;

bool bytes_equal(const u8* a, const char* b, u32 n) {
  for (u32 i = 0; i < n; ++i)
    if (a[i] != static_cast<u8>(b[i])) return false;
  return true;
}

bool sums_to_zero(const u8* p, u32 n) {
  u8 sum = 0;
  for (u32 i = 0; i < n; ++i) sum = static_cast<u8>(sum + p[i]);
  return sum == 0;
}

template <class T>
T read_le(const u8* p) {
  T value = 0;
  for (unsigned i = 0; i < sizeof(T); ++i)
    value = static_cast<T>(value | (static_cast<T>(p[i]) << (8 * i)));
  return value;
}

// The length of the NUL-terminated text at p, or -1 when it does not end
// before `end` (null: no bound).
s64 text_length(const u8* p, const u8* end) {
  for (const u8* q = p; !end || q < end; ++q)
    if (*q == 0) return q - p;
  return -1;
}

// String `number` of a record whose string set must end before `end`
// (null: no bound).
const char* string_within(const efi_smbios_table_header_t* record, u8 number,
                          const u8* end) {
  if (!record) return nullptr;
  const u8* p = reinterpret_cast<const u8*>(record) + record->length;
  for (u8 i = 1; number > i; ++i) {
    const s64 length = text_length(p, end);
    if (length <= 0) return nullptr;
    p += length + 1;
  }
  if (text_length(p, end) < 0) return nullptr;
  return reinterpret_cast<const char*>(p);
}

// The type 1 record of the SMBIOS 2.x structure table and the table's end,
// or null when the entry point is missing or fails its checks.
const efi_smbios_table_header_t* table_system_record(const u8** end) {
  const u8* entry =
      static_cast<const u8*>(find_config_table_by_guid(SMBIOS_TABLE_GUID));
  if (!entry || !bytes_equal(entry, "_SM_", 4)) return nullptr;
  const u8 entry_length = entry[ENTRY_LENGTH_AT];
  // The fields read below lie inside the length the entry claims.
  if (entry_length < ENTRY_MIN_LENGTH ||
      !bytes_equal(entry + DMI_AT, "_DMI_", 5) ||
      !sums_to_zero(entry, entry_length) ||
      !sums_to_zero(entry + DMI_AT, DMI_CHECKSUMMED))
    return nullptr;

  const u8* p = hw::phys<u8>(read_le<u32>(entry + TABLE_ADDRESS_AT));
  const u8* const table_end = p + read_le<u16>(entry + TABLE_LENGTH_AT);
  while (p + 4 < table_end) {
    const u8 length = p[1];
    // A formatted area shorter than its header, or running past the table,
    // ends the walk.
    if (length < sizeof(efi_smbios_table_header_t) || length > table_end - p)
      return nullptr;
    if (p[0] == SMBIOS_TYPE_SYSTEM) {
      *end = table_end;
      return reinterpret_cast<const efi_smbios_table_header_t*>(p);
    }
    if (p[0] == SMBIOS_TYPE_END) return nullptr;
    p += length;
    while (p + 1 < table_end && !(p[0] == 0 && p[1] == 0)) ++p;
    p += 2;
  }
  return nullptr;
}

}  // namespace

const efi_smbios_table_header_t* smbios_record_by_type(u8 type) {
  void* smbios = nullptr;
  if (efi_locate_protocol(&EFI_SMBIOS_PROTOCOL_GUID, nullptr, &smbios) !=
      EFI_SUCCESS)
    return nullptr;
  u16 handle = SMBIOS_HANDLE_PI_RESERVED;
  efi_smbios_table_header_t* record = nullptr;
  if (efi_smbios_get_next(smbios, &handle, &type, &record, nullptr) !=
      EFI_SUCCESS)
    return nullptr;
  return record;
}

const char* smbios_indexed_string(const efi_smbios_table_header_t* record,
                                  const u8* number) {
  return string_within(record, *number, nullptr);
}

const char* smbios_system_product_name() {
  const u8* end = nullptr;
  const efi_smbios_table_header_t* record =
      smbios_record_by_type(SMBIOS_TYPE_SYSTEM);
  if (!record) record = table_system_record(&end);
  // The string number lies in the formatted area.
  if (!record || record->length <= SYSTEM_PRODUCT_NAME) return nullptr;
  const u8 number = reinterpret_cast<const u8*>(record)[SYSTEM_PRODUCT_NAME];
  return string_within(record, number, end);
}
