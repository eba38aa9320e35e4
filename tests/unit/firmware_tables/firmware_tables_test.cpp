// The firmware-table lookups on host fixtures: EFI system and configuration
// tables of both widths (with a kexec loader's override), GUIDs, the ACPI
// root pointer in the EFI tables and the BIOS areas, the unaccepted-memory
// table, and every message they print on the early console.
#include "firmware_tables.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bios_data_area.h"
#include "boot/bootparam.h"
#include "console_models.h"
#include "hw/phys.h"

namespace {

using console_test::Halted;

// Lays out EFI, setup_data and ACPI structures in simulated physical memory and checks what the
// lookups return and print. The fixture's helpers build on each other: efi() sets the loader
// signature, which decides whether system_table() and config() write the 32-bit or the 64-bit
// layout, so it has to be called first. The lookups then start from the boot record, follow the
// system table to the configuration array and match GUIDs, or scan the BIOS areas for the ACPI
// root pointer. Messages are read from the serial model, and a halt arrives as an exception.
constexpr u64 kSystab = 0x30000;
constexpr u64 kConfigTables = 0x31000;
constexpr u64 kSetupData = 0x32000;
constexpr u64 kTables = 0x33000;  // the tables the entries point at
// The address form of segment 0x9FC0, which the BIOS scan cases use: a segment times 16.
constexpr u64 kEbda = 0x9FC00;

// GUID text in its standard form to the bytes firmware stores: the first
// three groups little-endian, the last two in text order.
efi_guid_t guid_from_text(const std::string& text) {
  std::string hex;
  for (char c : text)
    if (c != '-') hex += c;
  // Takes byte i in text order, two hex digits at a time, once the dashes are gone.
  auto byte = [&](size_t i) {
    return u8(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  };
  // Entry i is the text byte that lands at memory byte i. The text "8868e871" is therefore stored
  // as 71 e8 68 88, while the last eight bytes keep their order.
  const size_t order[16] = {3, 2, 1,  0,  5,  4,  7,  6,
                            8, 9, 10, 11, 12, 13, 14, 15};
  u8 bytes[16];
  for (size_t i = 0; i < 16; ++i) bytes[i] = byte(order[i]);
  efi_guid_t g{};
  std::memcpy(&g, bytes, sizeof g);
  return g;
}

struct Entry {
  efi_guid_t guid;
  // Cut to its low 32 bits when config() writes the 32-bit layout.
  u64 table;
};

class FirmwareTables : public console_test::ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    // The messages are checked through the UART's output, so serial has to be on before a lookup
    // runs.
    serial_on();
    // A global that a successful lookup sets, cleared on both sides of a test so that no result is
    // carried over.
    unaccepted_bitmap_table = nullptr;
  }
  void TearDown() override {
    unaccepted_bitmap_table = nullptr;
    ConsoleFixture::TearDown();
  }

  // The console output without the serial line's carriage returns.
  std::string out() const {
    std::string s;
    for (char c : com1.tx)
      if (c != '\r') s += c;
    return s;
  }

  void efi(u32 signature, u64 systab = kSystab) {
    bp()->efi_info.efi_loader_signature = signature;
    // The boot record holds the address in two 32-bit halves. Setting both also wipes a high half
    // left by an earlier case.
    bp()->efi_info.efi_systab = u32(systab);
    bp()->efi_info.efi_systab_hi = u32(systab >> 32);
  }
  // A system table of the loader's width naming entries at array.
  void system_table(u32 nr, u64 array) {
    // Any signature other than the 32-bit one gets the 64-bit layout, also the invalid ones that
    // some cases use.
    if (bp()->efi_info.efi_loader_signature == EFI32_LOADER_SIGNATURE) {
      auto* st = hw::phys<efi_system_table_32_t>(kSystab);
      st->NumberOfTableEntries = nr;
      st->ConfigurationTable.address = u32(array);
    } else {
      auto* st = hw::phys<efi_system_table_64_t>(kSystab);
      st->NumberOfTableEntries = nr;
      st->ConfigurationTable = reinterpret_cast<efi_config_table_64_t*>(array);
    }
  }
  // Configuration entries of the loader's width at array; the system table
  // names them.
  void config(const std::vector<Entry>& entries, u64 array = kConfigTables) {
    const bool wide =
        bp()->efi_info.efi_loader_signature != EFI32_LOADER_SIGNATURE;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (wide) {
        // The index steps by the entry type's size, which differs between the widths, so a lookup
        // using the wrong width misreads every entry after the first.
        auto* e = hw::phys<efi_config_table_64_t>(array) + i;
        e->vendor_guid = entries[i].guid;
        e->vendor_table = reinterpret_cast<void*>(entries[i].table);
      } else {
        auto* e = hw::phys<efi_config_table_32_t>(array) + i;
        e->vendor_guid = entries[i].guid;
        e->vendor_table.address = u32(entries[i].table);
      }
    }
    system_table(u32(entries.size()), array);
  }
  // A setup_data chain: one record of each kind, the kind-4 records with
  // the tables address given.
  void setup_chain(const std::vector<std::pair<u32, u64>>& records) {
    u64 at = kSetupData;
    // An empty chain is a zero pointer in the header, which also drops the chain of the previous
    // case.
    bp()->hdr.setup_data = records.empty() ? 0 : at;
    for (size_t i = 0; i < records.size(); ++i) {
      auto* r = hw::phys<setup_data>(at);
      r->type = records[i].first;
      r->len = sizeof(efi_setup_data);
      auto* esd = reinterpret_cast<efi_setup_data*>(setup_data_payload(r));
      esd->tables = records[i].second;
      // Records lie 0x100 apart, and the last one ends the chain with 0.
      r->next = i + 1 < records.size() ? at + 0x100 : 0;
      at += 0x100;
    }
  }

  // An RSDP at address: revision, whether each checksum is right.
  void plant_rsdp(u64 address, u8 revision, bool sum20_ok, bool sum36_ok) {
    u8* p = mem(address);
    std::memcpy(p, "RSD PTR ", 8);
    std::memcpy(p + 9, "OEMID ", 6);
    p[15] = revision;
    // Non-zero bytes in the root table addresses at 16 and 24. The second lies beyond the first 20
    // bytes, so the two checksums cover different sums.
    p[16] = 0x11;
    p[24] = 0x22;
    u8 sum = 0;
    for (int i = 0; i < 20; ++i) sum = u8(sum + (i == 8 ? 0 : p[i]));
    // Makes the first 20 bytes add up to 0 modulo 256: a sum of 0xF0 gives 0x10. One more than
    // that is a checksum that is wrong for certain.
    p[8] = u8(-sum + (sum20_ok ? 0 : 1));
    sum = 0;
    // Covers all 36 bytes, among them the checksum at byte 8, so that one must be stored before
    // this sum is taken.
    for (int i = 0; i < 36; ++i) sum = u8(sum + (i == 32 ? 0 : p[i]));
    p[32] = u8(-sum + (sum36_ok ? 0 : 1));
  }
  void set_ebda_segment(u16 segment) { std::memcpy(mem(0x40E), &segment, 2); }
};

TEST_F(FirmwareTables, GuidsAreStoredInFirmwareByteOrder) {
  EXPECT_EQ(EFI_ACPI_20_TABLE_GUID,
            guid_from_text("8868e871-e4f1-11d3-bc22-0080c73c8881"));
  EXPECT_EQ(ACPI_TABLE_GUID,
            guid_from_text("eb9d2d30-2d88-11d3-9a16-0090273fc14d"));
  EXPECT_EQ(UNACCEPTED_BITMAP_TABLE_GUID,
            guid_from_text("d5d1de3c-105c-44f9-9ea9-bcef98120031"));
  EXPECT_EQ(SEV_CC_BLOB_TABLE_GUID,
            guid_from_text("067b1f5f-cf26-44c5-8554-93d777912d42"));
  // The bytes as they lie in memory, for one of them.
  const u8 raw[16] = {0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11,
                      0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81};
  EXPECT_EQ(std::memcmp(&EFI_ACPI_20_TABLE_GUID, raw, 16), 0);
}

TEST_F(FirmwareTables, LoaderKindAndSystemTableAddress) {
  struct Case {
    u32 signature;
    u64 systab;
    efi_kind kind;
    const char* kind_text;
    // The two lookups do not depend on each other: an unknown signature still yields its table
    // address, and a 64-bit signature is recognised even when the address is 0. The first address
    // needs both 32-bit halves.
    const char* systab_text;
  } cases[] = {
      {EFI64_LOADER_SIGNATURE, 0x1234567890, EFI_KIND_64, "", ""},
      {EFI32_LOADER_SIGNATURE, 0x7f000000, EFI_KIND_32, "", ""},
      {0x34364c46, 0x5000, EFI_KIND_NONE, "No EFI environment detected.\n", ""},
      {0, 0, EFI_KIND_NONE, "No EFI environment detected.\n",
       "EFI system table not found."},
      {EFI64_LOADER_SIGNATURE, 0, EFI_KIND_64, "",
       "EFI system table not found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signature);
    efi(c.signature, c.systab);
    com1.tx.clear();
    EXPECT_EQ(efi_loader_kind(bp()), c.kind);
    EXPECT_EQ(out(), c.kind_text);
    // Cleared between the two calls, so each message is tied to the lookup that printed it.
    com1.tx.clear();
    EXPECT_EQ(efi_systab_address(bp()), c.systab);
    EXPECT_EQ(out(), c.systab_text);
  }
}

TEST_F(FirmwareTables, ConfigTablesLocate) {
  struct Case {
    const char* name;
    u32 signature;
    u64 systab;
    u64 array;  // the system table's
    // Type and tables address of each setup_data record, in chain order.
    std::vector<std::pair<u32, u64>> chain;
    int rc;
    u64 table_pa;
    const char* text;
  } cases[] = {
      {"el64",
       EFI64_LOADER_SIGNATURE,
       kSystab,
       0x123456789000,
       {},
       0,
       0x123456789000,
       ""},
      {"el64 kexec record names its array",
       EFI64_LOADER_SIGNATURE,
       kSystab,
       kConfigTables,
       {{SETUP_KIND_DTB, 0x1000}, {SETUP_KIND_EFI_TABLES, 0x44000}},
       0,
       0x44000,
       ""},
      {"el64 first kexec record counts",
       EFI64_LOADER_SIGNATURE,
       kSystab,
       kConfigTables,
       {{SETUP_KIND_EFI_TABLES, 0x44000}, {SETUP_KIND_EFI_TABLES, 0x55000}},
       0,
       0x44000,
       ""},
      {"el64 kexec record without tables",
       EFI64_LOADER_SIGNATURE,
       kSystab,
       kConfigTables,
       {{SETUP_KIND_EFI_TABLES, 0}},
       0,
       kConfigTables,
       "kexec EFI environment missing valid configuration table.\n"},
      {"el32 ignores kexec record",
       EFI32_LOADER_SIGNATURE,
       kSystab,
       kConfigTables,
       {{SETUP_KIND_EFI_TABLES, 0x44000}},
       0,
       kConfigTables,
       ""},
      {"no signature",
       0x11111111,
       kSystab,
       kConfigTables,
       {},
       -22,
       0xdead,
       "No EFI environment detected.\n"},
      {"no system table",
       EFI64_LOADER_SIGNATURE,
       0,
       kConfigTables,
       {},
       -22,
       0xdead,
       "EFI system table not found."},
      {"array at 0 is none",
       EFI64_LOADER_SIGNATURE,
       kSystab,
       0,
       {},
       -22,
       0xdead,
       ""},
      {"el32 array at 0 is none",
       EFI32_LOADER_SIGNATURE,
       kSystab,
       0,
       {},
       -22,
       0xdead,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Zeroes the system table, the configuration array and the setup_data area, 0x30000 to
    // 0x32fff, so nothing from the previous case can be found.
    std::memset(mem(kSystab), 0, 0x3000);
    efi(c.signature, c.systab);
    if (c.systab) system_table(7, c.array);
    setup_chain(c.chain);
    com1.tx.clear();
    // Marker values: a failed lookup has to leave both outputs as they were.
    u64 table_pa = 0xdead;
    u32 count = 0xbeef;
    EXPECT_EQ(efi_config_tables_locate(bp(), &table_pa, &count), c.rc);
    EXPECT_EQ(table_pa, c.table_pa);
    // The count of 7 comes from the system table even when a kexec record names a different array.
    EXPECT_EQ(count, c.rc == 0 ? 7u : 0xbeefu);
    EXPECT_EQ(out(), c.text);
  }
  // Nowhere to put the answer: refused before anything is read or printed.
  efi(EFI64_LOADER_SIGNATURE, 0);
  com1.tx.clear();
  u64 pa = 0;
  u32 count = 0;
  EXPECT_EQ(efi_config_tables_locate(bp(), nullptr, &count), -22);
  EXPECT_EQ(efi_config_tables_locate(bp(), &pa, nullptr), -22);
  EXPECT_EQ(out(), "");
}

// A setup_data chain whose last record links back into it, on a boot with
// 64-bit EFI information: the lookup of a kexec record ends after the walk's
// bound and both readers take the system table's own array (the alarm turns
// a hang into a failure).
TEST_F(FirmwareTables, LoopingSetupDataChainEndsTheKexecRecordLookup) {
  efi(EFI64_LOADER_SIGNATURE);
  auto* table = hw::phys<efi_unaccepted_memory>(kTables);
  // The unaccepted-memory lookup halts on a version or unit size it does not take, so the planted
  // table needs valid ones to be returned.
  table->version = 1;
  table->unit_size = 0x200000;
  config({{EFI_ACPI_20_TABLE_GUID, 0x7000},
          {UNACCEPTED_BITMAP_TABLE_GUID, kTables}});
  setup_chain({{SETUP_KIND_DTB, 0}, {SETUP_KIND_RNG_SEED, 0}});
  // The second record lies 0x100 after the first and now points back to it. Neither is a kexec
  // record, so no match can end the walk early.
  hw::phys<setup_data>(kSetupData + 0x100)->next = kSetupData;
  com1.tx.clear();
  alarm(20);
  EXPECT_EQ(acpi_rsdp_locate(), 0x7000u);
  EXPECT_TRUE(unaccepted_bitmap_table_find());
  alarm(0);
  EXPECT_EQ(unaccepted_bitmap_table, table);
  EXPECT_EQ(out(), "");
}

TEST_F(FirmwareTables, ConfigTableByGuidFollowsTheEntryWidth) {
  const efi_guid_t other =
      guid_from_text("00000001-0002-0003-0405-060708090a0b");
  for (u32 signature : {EFI64_LOADER_SIGNATURE, EFI32_LOADER_SIGNATURE}) {
    SCOPED_TRACE(signature);
    efi(signature);
    // The ACPI 1.0 GUID is listed twice, and the first entry, 0x2222, is the one that counts.
    config({{other, 0x1111},
            {ACPI_TABLE_GUID, 0x2222},
            {EFI_ACPI_20_TABLE_GUID, 0x3333},
            {ACPI_TABLE_GUID, 0x4444}});
    EXPECT_EQ(efi_config_table_by_guid(bp(), kConfigTables, 4, ACPI_TABLE_GUID),
              0x2222u);
    EXPECT_EQ(efi_config_table_by_guid(bp(), kConfigTables, 4,
                                       EFI_ACPI_20_TABLE_GUID),
              0x3333u);
    // Only count entries are looked at.
    EXPECT_EQ(efi_config_table_by_guid(bp(), kConfigTables, 2,
                                       EFI_ACPI_20_TABLE_GUID),
              0u);
    // The entry at index 0 would match, but a count of 0 means that it is not looked at. A result
    // of 0 stands for not found.
    EXPECT_EQ(efi_config_table_by_guid(bp(), kConfigTables, 0, other), 0u);
    EXPECT_EQ(efi_config_table_by_guid(bp(), kConfigTables, 4,
                                       UNACCEPTED_BITMAP_TABLE_GUID),
              0u);
  }
  // A 64-bit table address is read whole; a 32-bit entry has only 32 bits.
  efi(EFI64_LOADER_SIGNATURE);
  // The address needs more than 32 bits, so losing its upper half would change the result.
  config({{other, 0x123456789abcull}});
  EXPECT_EQ(efi_config_table_by_guid(bp(), kConfigTables, 1, other),
            0x123456789abcull);
  // Without a known signature the entry width is unknown, so the result is 0 although the entry is
  // there.
  efi(0x11111111);
  com1.tx.clear();
  EXPECT_EQ(efi_config_table_by_guid(bp(), kConfigTables, 1, other), 0u);
  EXPECT_EQ(out(), "No EFI environment detected.\n");
}

TEST_F(FirmwareTables, RsdpFromTheLoaderOrTheEfiTables) {
  struct Case {
    const char* name;
    u64 preset;
    u32 signature;
    std::vector<Entry> entries;
    u64 want;
    const char* text;
  } cases[] = {
      {"loader's value is never second-guessed",
       0xabc000,
       EFI64_LOADER_SIGNATURE,
       {{EFI_ACPI_20_TABLE_GUID, 0x5000}},
       0xabc000,
       ""},
      {"acpi 2.0 before 1.0",
       0,
       EFI64_LOADER_SIGNATURE,
       {{ACPI_TABLE_GUID, 0x6000}, {EFI_ACPI_20_TABLE_GUID, 0x7000}},
       0x7000,
       ""},
      {"acpi 1.0 alone",
       0,
       EFI32_LOADER_SIGNATURE,
       {{ACPI_TABLE_GUID, 0x6000}},
       0x6000,
       ""},
      {"no acpi entry: BIOS areas",
       0,
       EFI64_LOADER_SIGNATURE,
       {{UNACCEPTED_BITMAP_TABLE_GUID, 0x6000}},
       0xF5A30,
       "Error getting RSDP address.\n"},
  };
  // Present in every case but expected only in the last. In the others it would show a lookup that
  // went to the BIOS areas although the loader or the EFI tables had an answer.
  plant_rsdp(0xF5A30, 0, true, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bp()->acpi_rsdp_addr = c.preset;
    efi(c.signature);
    config(c.entries);
    com1.tx.clear();
    EXPECT_EQ(acpi_rsdp_locate(), c.want);
    EXPECT_EQ(out(), c.text);
  }
}

// Once the signature promises EFI, a missing system table or array stops the boot. There is no
// fallback to the BIOS scan as there is when the tables can be read but list no ACPI entry.
TEST_F(FirmwareTables, RsdpWithBrokenEfiInformationHalts) {
  struct Case {
    const char* name;
    u64 systab;
    u64 array;
    const char* text;
  } cases[] = {
      {"no system table", 0, kConfigTables,
       "EFI system table not found.\n\nEFI support advertised, but unable to "
       "locate system table.\n\n -- System halted"},
      {"no configuration array", kSystab, 0,
       "\n\nEFI config table not found.\n\n -- System halted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    efi(EFI64_LOADER_SIGNATURE, c.systab);
    // Always written at the fixed address, so in the first case the table exists but the boot
    // record does not point to it.
    system_table(3, c.array);
    com1.tx.clear();
    EXPECT_THROW(acpi_rsdp_locate(), Halted);
    EXPECT_EQ(out(), c.text);
  }
}

TEST_F(FirmwareTables, RsdpBiosScan) {
  struct Plant {
    u64 address;
    u8 revision;
    bool sum20_ok, sum36_ok;
  };
  struct Case {
    const char* name;
    // The scan starts at 16 times this value. 0x41 gives 0x410, and 0x9FC0 gives 0x9FC00, where
    // +0x3F0 is the last step within the first KiB and +0x400 is just outside.
    u16 ebda_segment;
    std::vector<Plant> plants;
    u64 want;
  } cases[] = {
      {"nothing anywhere", 0x9FC0, {}, 0},
      {"f-segment, revision 0 ignores the extended sum",
       0,
       {{0xF5A30, 0, true, false}},
       0xF5A30},
      {"revision 2 needs both sums",
       0,
       {{0xE0000, 2, true, false}, {0xFFFF0, 2, true, true}},
       0xFFFF0},
      {"a bad 20-byte sum is skipped, 16 bytes on is found",
       0,
       {{0xE1230, 0, false, true}, {0xE1240, 0, true, true}},
       0xE1240},
      {"only 16-byte steps are looked at",
       0,
       {{0xE1238, 0, true, true}, {0xE2000, 1, true, false}},
       0xE2000},
      {"EBDA first",
       0x9FC0,
       {{0xE0000, 0, true, true}, {kEbda + 0x3F0, 2, true, true}},
       kEbda + 0x3F0},
      {"EBDA's first KiB only",
       0x9FC0,
       {{kEbda + 0x400, 0, true, true}, {0xE0010, 0, true, true}},
       0xE0010},
      // Planted past the segment word at 0x40E, which lies in this area.
      {"an EBDA segment of 0x40 or less is not scanned",
       0x40,
       {{0x410, 0, true, true}, {0xE0020, 0, true, true}},
       0xE0020},
      {"just above 0x40 is",
       0x41,
       {{0x410, 0, true, true}, {0xE0020, 0, true, true}},
       0x410},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the first MiB, where all the plants start, so a pointer from the previous case cannot
    // be found again.
    std::memset(mem(0), 0, 0x100000);
    // Has to follow the clearing, which also wipes the segment word at 0x40E.
    set_ebda_segment(c.ebda_segment);
    for (const Plant& p : c.plants)
      plant_rsdp(p.address, p.revision, p.sum20_ok, p.sum36_ok);
    // No plant may overwrite the segment the case is about.
    EXPECT_EQ(read_low_memory_word(BIOS_EBDA_SEGMENT_ADDR), c.ebda_segment);
    com1.tx.clear();
    EXPECT_EQ(acpi_rsdp_locate(), c.want);
    // A BIOS boot says once that it has no EFI information.
    EXPECT_EQ(out(), "No EFI environment detected.\n");
  }
}

TEST_F(FirmwareTables, UnacceptedTableLookup) {
  struct Case {
    const char* name;
    u32 signature;
    u64 array;
    bool listed;
    // A table that can be used has version 1 and a unit size that is a power of two of at least
    // one page.
    u32 version, unit_size;
    bool found;
    const char* text;
  } cases[] = {
      {"no EFI", 0, kConfigTables, true, 1, 0x200000, false,
       "No EFI environment detected.\n"},
      {"no configuration array", EFI64_LOADER_SIGNATURE, 0, true, 1, 0x200000,
       false, "\n\nEFI config table not found.\n\n"},
      {"not listed", EFI64_LOADER_SIGNATURE, kConfigTables, false, 1, 0x200000,
       false, ""},
      {"version 1, 2 MiB units", EFI64_LOADER_SIGNATURE, kConfigTables, true, 1,
       0x200000, true, ""},
      {"version 1, 4 MiB units (32-bit firmware)", EFI32_LOADER_SIGNATURE,
       kConfigTables, true, 1, 0x400000, true, ""},
      {"version 1, one page units", EFI64_LOADER_SIGNATURE, kConfigTables, true,
       1, 4096, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unaccepted_bitmap_table = nullptr;
    efi(c.signature);
    auto* table = hw::phys<efi_unaccepted_memory>(kTables);
    table->version = c.version;
    table->unit_size = c.unit_size;
    // An unlisted table keeps its place under a different GUID, so the entry count and the address
    // stay the same and only the GUID match can fail.
    config({{ACPI_TABLE_GUID, 0x1000},
            {c.listed ? UNACCEPTED_BITMAP_TABLE_GUID : SEV_CC_BLOB_TABLE_GUID,
             kTables}},
           c.array ? c.array : kConfigTables);
    // The entries were written at the usual place. This then points the system table at 0, which
    // the lookup must treat as having no array.
    if (!c.array) system_table(2, 0);
    com1.tx.clear();
    EXPECT_EQ(unaccepted_bitmap_table_find(), c.found);
    EXPECT_EQ(unaccepted_bitmap_table, c.found ? table : nullptr);
    EXPECT_EQ(out(), c.text);
  }
}

TEST_F(FirmwareTables, UnacceptedTableThatCannotBeWalkedHalts) {
  struct Case {
    u32 version, unit_size;
  } cases[] = {{2, 0x200000}, {0, 0x200000}, {1, 0},
               {1, 2048},     {1, 0x300000}, {1, 0x80000001}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.version << " " << c.unit_size);
    unaccepted_bitmap_table = nullptr;
    efi(EFI64_LOADER_SIGNATURE);
    auto* table = hw::phys<efi_unaccepted_memory>(kTables);
    table->version = c.version;
    table->unit_size = c.unit_size;
    config({{UNACCEPTED_BITMAP_TABLE_GUID, kTables}});
    com1.tx.clear();
    EXPECT_THROW(unaccepted_bitmap_table_find(), Halted);
    EXPECT_EQ(out(),
              "\n\nUnknown version of unaccepted memory table\n\n\n -- System "
              "halted");
    // The global stays null after the halt, so a table that was refused is never published.
    EXPECT_EQ(unaccepted_bitmap_table, nullptr);
  }
}

TEST_F(FirmwareTables, AcceptanceOutsideAnSnpGuestHalts) {
  // The test sets up no SNP guest, so there is no way to accept memory. Returning quietly would
  // let the caller use a range that was never accepted.
  EXPECT_THROW(platform_accept_range(0x200000, 0x400000), Halted);
  EXPECT_EQ(
      out(),
      "\n\nCannot accept memory: unknown platform\n\n\n -- System halted");
}

}  // namespace
