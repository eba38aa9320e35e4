// The SMBIOS lookups: records through the protocol, the strings of a
// record, and the product name from the 2.x structure table, whose walk
// stays inside the table whatever its records claim (the table ends where
// its pool buffer ends, so a read past it faults).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_smbios.h"
#include "firmware_quirks.h"
#include "firmware_test.h"

namespace {

using uefi_fake::FirmwareTest;
using uefi_fake::smbios_structure;
using uefi_fake::smbios_system_structure;

class Smbios : public FirmwareTest {};

TEST_P(Smbios, RecordsThroughTheProtocolAndTheirStrings) {
  EXPECT_EQ(smbios_record_by_type(1), nullptr);
  uefi_fake::install_smbios_protocol(
      fw(), {smbios_structure(0, 0, {}, {"x"}),
             smbios_structure(1, 7, {1, 2}, {"A", "BB"}),
             smbios_system_structure(8, "second")});
  const efi_smbios_table_header_t* r = smbios_record_by_type(1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(u32{r->handle}, 7u);
  EXPECT_EQ(smbios_record_by_type(4), nullptr);

  struct Case {
    u8 number;
    const char* want;  // null: no such string
  };
  const std::vector<Case> cases = {{0, "A"}, {1, "A"},     {2, "BB"},
                                   {3, ""},  {4, nullptr}, {255, nullptr}};
  for (const Case& c : cases) {
    const char* s = smbios_indexed_string(r, &c.number);
    if (!c.want)
      EXPECT_EQ(s, nullptr) << int{c.number};
    else
      EXPECT_STREQ(s, c.want) << int{c.number};
  }
  const u8 one = 1;
  EXPECT_EQ(smbios_indexed_string(nullptr, &one), nullptr);
}

TEST_P(Smbios, TheStructureTableWalkStaysInsideTheTable) {
  const std::vector<u8> bios = smbios_structure(0, 0, {1, 2, 3}, {"V", "1.0"});
  const std::vector<u8> chassis = smbios_structure(3, 1, {0, 0}, {});
  const std::vector<u8> system = smbios_system_structure(2, "MacBookPro15,1");
  const std::vector<u8> end = smbios_structure(127, 3, {}, {});
  // A system record whose product name runs to the table's end unended
  // (without the name's terminator and the structure's).
  const std::vector<u8> unended(system.begin(), system.end() - 2);
  // A record whose formatted area claims more than the table holds.
  std::vector<u8> too_long = chassis;
  too_long[1] = 0xf0;
  // A formatted area shorter than its own header.
  std::vector<u8> too_short = chassis;
  too_short[1] = 2;
  // A system record cut off by the table's end after 5 bytes, and one whose
  // formatted area ends before the product-name number, at the table's end.
  const std::vector<u8> cut(system.begin(), system.begin() + 5);
  const std::vector<u8> no_name_number = {1, 5, 2, 0, 1};

  struct Case {
    const char* what;
    std::vector<std::vector<u8>> structures;
    const char* name;  // null: no system record or no name
  };
  const std::vector<Case> cases = {
      {"after other records", {bios, chassis, system, end}, "MacBookPro15,1"},
      {"the end record first", {bios, end, system}, nullptr},
      {"not in the table", {bios, chassis}, nullptr},
      {"a name that does not end", {bios, unended}, nullptr},
      {"a record longer than the table", {bios, too_long, system}, nullptr},
      {"a record shorter than its header", {too_short, system}, nullptr},
      {"a system record cut off by the table's end", {bios, cut}, nullptr},
      {"no product-name number", {bios, no_name_number}, nullptr},
      {"an empty table", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(uefi_fake::Firmware::Options{});
    uefi_fake::install_smbios2_table(fw(), c.structures);
    const char* name = smbios_system_product_name();
    if (!c.name)
      EXPECT_EQ(name, nullptr);
    else
      EXPECT_STREQ(name, c.name);
  }
}

TEST_P(Smbios, TheEntryPointMustHoldItsFields) {
  struct Case {
    const char* what;
    int at;  // byte to change, -1: none
    u8 value;
    bool found;
  };
  const std::vector<Case> cases = {
      {"as installed", -1, 0, true},
      {"no \"_SM_\"", 0, 'X', false},
      {"no \"_DMI_\"", 20, 'X', false},
      // A length that leaves the table's fields outside the entry point,
      // with the sums kept right.
      {"an entry point of 16 bytes", 5, 16, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(uefi_fake::Firmware::Options{});
    u8* entry = uefi_fake::install_smbios2_table(
        fw(), {smbios_system_structure(2, "MacBookPro15,1")});
    if (c.at >= 0) {
      const u8 old = entry[c.at];
      entry[c.at] = c.value;
      if (c.at >= 16) entry[21] = static_cast<u8>(entry[21] + old - c.value);
      entry[4] = static_cast<u8>(entry[4] + old - c.value);
      // A 16-byte entry point sums over its first 16 bytes only.
      if (c.at == 5) {
        u8 sum = 0;
        for (int i = 0; i < 16; ++i) sum = static_cast<u8>(sum + entry[i]);
        entry[4] = static_cast<u8>(entry[4] - sum);
      }
    }
    EXPECT_EQ(smbios_system_product_name() != nullptr, c.found);
  }
}

UEFI_FAKE_BOTH_WIDTHS(Smbios);

}  // namespace
