// The generated attribute tables against a second transcription, written
// here by hand, of the entries the decoder depends on (the one-byte map, the
// 0F base table, the group tables and the telling rows of the other maps),
// their invariants, and the lookups.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "inat.h"

namespace {

// The attribute word's layout, spelled out again.
constexpr u32 MODRM = 1u << 15, OP64 = 1u << 16, IMM8_2 = 1u << 17,
              MOFFS = 1u << 18, VARIANTS = 1u << 19, VEX = 1u << 20,
              VEX_ONLY = 1u << 21, EVEX_ONLY = 1u << 22, NO_REX2 = 1u << 23,
              PP_OPSIZE = 1u << 25, NOT64 = 1u << 26;
// The word is packed from bit 0 up: prefix kind in bits 0-4, escape in 5-6, group in 7-11,
// immediate kind in 12-14, then the flags above. So grp(1) | imm(1) | MODRM is 0x80 + 0x1000 +
// 0x8000 = 0x9080. The helpers do not mask their argument: too large a value spills into the next
// field, as esc(4) equals grp(1).
constexpr u32 pfx(u32 kind) { return kind; }
constexpr u32 esc(u32 n) { return n << 5; }
constexpr u32 grp(u32 n) { return n << 7; }
constexpr u32 imm(u32 kind) { return kind << 12; }

// One attribute word shared by a set of slots; expand() turns such rows back into one entry per
// slot.
struct Row {
  const char* slots;  // "00-03 08-0B ..." (hex opcodes or ModRM.reg 0-7)
  u32 attr;
};

// Expands the rows into a table; every slot may be named once.
std::vector<u32> expand(const std::vector<Row>& rows, size_t size,
                        std::vector<int>* named = nullptr) {
  // Slots that no row names stay 0, so comparing a whole table also checks that the unlisted
  // entries are empty.
  std::vector<u32> t(size, 0);
  std::vector<int> count(size, 0);
  for (const Row& r : rows) {
    const char* p = r.slots;
    while (*p) {
      // On a trailing blank strtoul would find no digits and leave end at p, and the loop would
      // not advance. For the same reason a slots string may hold only hex numbers, dashes and
      // blanks.
      if (*p == ' ') {
        ++p;
        continue;
      }
      char* end = nullptr;
      const unsigned long lo = std::strtoul(p, &end, 16);
      unsigned long hi = lo;
      // 08-0B gives lo 8 and hi 11, and end moves past the second number. Without a dash hi stays
      // equal to lo and one slot is stored.
      if (*end == '-') hi = std::strtoul(end + 1, &end, 16);
      p = end;
      for (unsigned long s = lo; s <= hi; ++s) {
        // at() throws for a slot past the table, such as 8 in a group table of eight, so a slip in
        // the rows fails the test instead of writing out of bounds.
        t.at(s) = r.attr;
        ++count.at(s);
      }
    }
  }
  for (size_t s = 0; s < size; ++s)
    EXPECT_LE(count[s], 1) << "slot " << s << " named twice";
  // Lets a caller that wants a complete transcription find the slots nobody named, which a 0 in t
  // cannot tell from an intended 0.
  if (named) *named = count;
  return t;
}

// Indexed by opcode. All 256 opcodes have to appear, which is why those without attributes have a
// row with 0. A group number leads on to kGroups: C6 carries grp(4), and group 4 lists its members
// 0 and 7.
const std::vector<Row> kPrimary = {
    {"00-03 08-0B 10-13 18-1B 20-23 28-2B 30-33 38-3B 63 84-8E D8-DF", MODRM},
    {"04 0C 14 1C 24 2C 34 3C B0-B7 CD", imm(1)},
    {"05 0D 15 1D 25 2D 35 3D 68", imm(6)},
    {"06-07 0E 16-17 1E-1F 27 2F 37 3F 60-61 CE", NOT64},
    {"0F", esc(1)},
    {"26", pfx(7)},
    {"2E", pfx(5)},
    {"36", pfx(10)},
    {"3E", pfx(6)},
    {"40-4F", pfx(12)},
    {"50-5F 9C-9D C9", OP64},
    {"62", pfx(15) | MODRM},
    {"64", pfx(8)},
    {"65", pfx(9)},
    {"66", pfx(1)},
    {"67", pfx(11)},
    {"69", imm(6) | MODRM},
    {"6A", imm(1) | OP64},
    {"6B", imm(1) | MODRM},
    {"6C-6F 90-99 9B 9E-9F C3 CB-CC CF D6-D7 F1 F4-F5 F8-FD", 0},
    {"70-7F A8 E4-E7", imm(1) | NO_REX2},
    {"80 83", grp(1) | imm(1) | MODRM},
    {"81", grp(1) | imm(6) | MODRM},
    {"82", grp(1) | imm(1) | MODRM | NOT64},
    {"8F", pfx(17) | grp(2) | MODRM | OP64},
    {"9A", imm(5) | NOT64},
    {"A0-A3", MOFFS | NO_REX2},
    {"A4-A7 AA-AF EC-EF", NO_REX2},
    {"A9", imm(6) | NO_REX2},
    {"B8-BF", imm(7)},
    {"C0-C1", grp(3) | imm(1) | MODRM},
    {"C2", imm(2) | OP64},
    {"C4", pfx(14) | MODRM},
    {"C5", pfx(13) | MODRM},
    {"C6", grp(4) | imm(1) | MODRM},
    {"C7", grp(5) | imm(6) | MODRM},
    {"C8", imm(2) | IMM8_2},
    {"CA", imm(2)},
    {"D0-D3", grp(3) | MODRM},
    {"D4", imm(1) | NOT64},
    {"D5", pfx(16) | imm(1)},
    {"E0-E3 EB", imm(1) | OP64 | NO_REX2},
    {"E8-E9", imm(6) | OP64 | NO_REX2},
    {"EA", imm(5) | NO_REX2 | NOT64},
    {"F0", pfx(4)},
    {"F2", pfx(3)},
    {"F3", pfx(2)},
    {"F6", grp(6) | MODRM},
    {"F7", grp(7) | MODRM},
    {"FE", grp(8) | MODRM},
    {"FF", grp(9) | MODRM},
};

// The map behind 0F when no 66, F3 or F2 applies. Opcodes left out are expected to be 0. VARIANTS
// marks an entry that depends on the prefix: B8 has no ModRM here, while under F3 its entry is
// MODRM.
const std::vector<Row> k0FBase = {
    {"00", grp(10) | MODRM},
    {"01", grp(11) | MODRM},
    {"02-03 1F-23 40 43 48-49 4C-4F 94-97 9A-9F A3 A5 AB AD AF-B7 BB BE-C1 "
     "C3",
     MODRM},
    {"0D", grp(12) | MODRM},
    {"0F A4 AC", imm(1) | MODRM},
    {"10-17 28-29 2B 2E-2F 41-42 44-47 4A-4B 50-5F 78-79 90-93 98-99",
     MODRM | VARIANTS | VEX},
    {"18", grp(13) | MODRM},
    {"1A-1B 2A 2C-2D 60-6B 6E-6F 74-76 7E-7F BC-BD D1-D5 D7-E5 E7-EF F1-FE",
     MODRM | VARIANTS},
    {"1C", grp(14) | MODRM},
    {"1E", grp(15) | MODRM},
    {"30-35 37", NO_REX2},
    {"38", esc(2)},
    {"3A", esc(3)},
    {"6C-6D 7A-7D B8 D0 D6 E6 F0", VARIANTS},
    {"70 C4-C5", imm(1) | MODRM | VARIANTS},
    {"71", grp(16) | MODRM},
    {"72", grp(17) | MODRM},
    {"73", grp(18) | MODRM},
    {"77", VEX},
    {"80-8F", imm(6) | OP64 | NO_REX2},
    {"A0-A1 A8-A9", OP64},
    {"A6", grp(19) | MODRM},
    {"A7", grp(20) | MODRM},
    {"AE", grp(21) | MODRM},
    {"B9", grp(22) | MODRM},
    {"BA", grp(23) | imm(1) | MODRM},
    {"C2 C6", imm(1) | MODRM | VARIANTS | VEX},
    {"C7", grp(24) | MODRM},
};

// Expected members of one group under one prefix. The eight slots are the values of ModRM.reg.
struct GroupTable {
  unsigned group;
  unsigned prefix;  // 0 base, 1 66, 2 F3, 3 F2
  std::vector<Row> rows;
};

// Groups that do not appear, such as 1, 2 and 3, must have no table at all. Pairs work together:
// the base table of group 15 marks member 1 with VARIANTS only, and its F3 table gives that member
// its ModRM. A table added to the program needs a row here, or the group test reports its slot as
// not null.
const std::vector<GroupTable> kGroups = {
    {4, 0, {{"0", imm(1) | MODRM}, {"7", imm(1)}}},
    {5, 0, {{"0", imm(6) | MODRM}, {"7", imm(6)}}},
    {6, 0, {{"0-1", imm(1) | MODRM}, {"2-7", MODRM}}},
    {7, 0, {{"0-1", imm(6) | MODRM}, {"2-7", MODRM}}},
    {8, 0, {{"0-1", MODRM}}},
    {9, 0, {{"0 1 3 5", MODRM}, {"2 4 6", MODRM | OP64}}},
    {10, 0, {{"0-5", MODRM}, {"6", VARIANTS}}},
    {10, 3, {{"6", MODRM}}},
    {11, 0, {{"0-4 6 7", MODRM}, {"5", VARIANTS}}},
    {11, 2, {{"5", MODRM}}},
    {13, 0, {{"0-3", MODRM}}},
    {14, 0, {{"0", MODRM}}},
    {15, 0, {{"1", VARIANTS}}},
    {15, 2, {{"1", MODRM}}},
    {16, 0, {{"2 4 6", imm(1) | MODRM | VARIANTS}}},
    {16, 1, {{"2 4 6", imm(1) | MODRM | VEX}}},
    {17, 0, {{"0 1", VARIANTS}, {"2 4 6", imm(1) | MODRM | VARIANTS}}},
    {17,
     1,
     {{"0 1", imm(1) | MODRM | VEX | EVEX_ONLY},
      {"2 4 6", imm(1) | MODRM | VEX}}},
    {18, 0, {{"2 6", imm(1) | MODRM | VARIANTS}, {"3 7", VARIANTS}}},
    {18, 1, {{"2 3 6 7", imm(1) | MODRM | VEX}}},
    {21, 0, {{"0 1 4 5 6", VARIANTS}, {"2 3", MODRM | VARIANTS | VEX}}},
    {21, 1, {{"6", MODRM}}},
    {21, 2, {{"0-6", MODRM}}},
    {21, 3, {{"6", MODRM}}},
    {24, 0, {{"1", MODRM}, {"6 7", MODRM | VARIANTS}}},
    {24, 1, {{"6", MODRM}}},
    {24, 2, {{"6 7", MODRM}}},
    {25, 0, {{"1 2 5 6", VARIANTS}}},
    {25, 1, {{"1 2 5 6", MODRM | VEX | EVEX_ONLY}}},
    {26, 0, {{"1 2 5 6", VARIANTS}}},
    {26, 1, {{"1 2 5 6", MODRM | VEX | EVEX_ONLY}}},
    {27, 0, {{"1 2 3", MODRM | VEX | VEX_ONLY}}},
    {28, 0, {{"1-7", MODRM | VEX}}},
    {29, 0, {{"1 6", MODRM | VEX}}},
    {30, 0, {{"0 1", MODRM | VEX}}},
    {31, 0, {{"0 1", imm(3) | MODRM | VEX}}},
};

// Copies n entries so that they compare as a vector. A null table gives an empty vector, and the
// comparison then fails with a message instead of reading through the pointer.
std::vector<u32> table(const insn_attr_t* t, size_t n) {
  return t ? std::vector<u32>(t, t + n) : std::vector<u32>();
}

// The index arrays are empty until the fill has run, and one test in this file clears them, so no
// test may rely on another having filled them.
class AttrTables : public ::testing::Test {
 protected:
  void SetUp() override { insn_attr_tables_fill(); }
};

TEST_F(AttrTables, OneByteMapMatchesTheTranscription) {
  std::vector<int> named;
  const std::vector<u32> want = expand(kPrimary, 256, &named);
  for (unsigned op = 0; op < 256; ++op) {
    // Without this a forgotten opcode would pass whenever its entry in the program is 0.
    EXPECT_EQ(named[op], 1) << "opcode " << std::hex << op << " not named";
    EXPECT_EQ(opcode_attr_primary[op], want[op]) << std::hex << "opcode " << op;
    EXPECT_EQ(inat_get_opcode_attribute(static_cast<insn_byte_t>(op)),
              want[op]);
  }
}

TEST_F(AttrTables, TwoByteBaseTableMatchesTheTranscription) {
  const std::vector<u32> want = expand(k0FBase, 256);
  EXPECT_EQ(table(opcode_attr_escape_index[1][0], 256), want);
  const std::vector<u32> got = table(opcode_attr_escape_index[1][0], 256);
  // Names each opcode that differs. The size test keeps the loop from indexing the empty copy of a
  // missing table.
  for (unsigned op = 0; op < 256 && got.size() == 256; ++op)
    EXPECT_EQ(got[op], want[op]) << std::hex << "0F " << op;
}

TEST_F(AttrTables, GroupTablesMatchTheTranscription) {
  // One flag per group and prefix, flattened as group * 4 + prefix: group 10 with prefix 3 is slot
  // 43. The last loop requires the slots left unmarked to be null.
  std::vector<bool> expected_slot(INAT_GROUP_COUNT * 4, false);
  for (const GroupTable& g : kGroups) {
    expected_slot[g.group * 4 + g.prefix] = true;
    EXPECT_EQ(table(opcode_attr_group_index[g.group][g.prefix], 8),
              expand(g.rows, 8))
        << "group " << g.group << " prefix " << g.prefix;
  }
  for (unsigned g = 0; g < INAT_GROUP_COUNT; ++g)
    for (unsigned p = 0; p < 4; ++p)
      if (!expected_slot[g * 4 + p]) {
        EXPECT_EQ(opcode_attr_group_index[g][p], nullptr)
            << "group " << g << " prefix " << p;
      }
}

TEST_F(AttrTables, TellingRowsOfTheOtherMaps) {
  // The 0F map under F3. Equality with the bare MODRM below also checks that these four opcodes
  // have no VEX form.
  const insn_attr_t* f3 = opcode_attr_escape_index[1][2];
  ASSERT_NE(f3, nullptr);
  for (unsigned op : {0xb8, 0xbc, 0xbd, 0xd6}) {
    EXPECT_EQ(f3[op], MODRM) << op;
  }
  for (unsigned op = 0x78; op <= 0x7b; ++op)
    EXPECT_EQ(f3[op], MODRM | VEX | EVEX_ONLY) << op;

  const insn_attr_t* m0f38 = opcode_attr_escape_index[2][0];
  ASSERT_NE(m0f38, nullptr);
  EXPECT_TRUE(m0f38[0xf2] & VEX_ONLY);
  EXPECT_TRUE(m0f38[0xf3] & VEX_ONLY);
  EXPECT_EQ(attr_group_id(m0f38[0xf3]), 27u);

  // Every 0F 3A entry that names an instruction has an imm8.
  for (unsigned p = 0; p < 4; ++p) {
    const insn_attr_t* t = opcode_attr_escape_index[3][p];
    ASSERT_NE(t, nullptr);
    // An entry of 0 or of VARIANTS alone names no instruction for this prefix, so the mask leaves
    // it out.
    for (unsigned op = 0; op < 256; ++op)
      if (t[op] & ~VARIANTS) {
        EXPECT_EQ(attr_imm_kind(t[op]), 1u) << p << op;
      }
  }

  // EVEX map 4: word-or-larger forms select 16 bits with pp 01, byte forms
  // do not; the one-byte map's groups repeat.
  const insn_attr_t* m4 = opcode_attr_vex_index[4][0];
  ASSERT_NE(m4, nullptr);
  for (unsigned op :
       {0x01, 0x03, 0x09, 0x81, 0x83, 0xc1, 0xd1, 0xd3, 0xf7, 0xff})
    EXPECT_TRUE(m4[op] & PP_OPSIZE) << op;
  for (unsigned op : {0x00, 0x02, 0x08, 0x80, 0xc0, 0xd0, 0xd2, 0xf6, 0xfe}) {
    // An absent entry is 0 and would pass the PP_OPSIZE check below, so its presence is required
    // first.
    EXPECT_NE(m4[op], 0u) << op;
    EXPECT_FALSE(m4[op] & PP_OPSIZE) << op;
  }
  // Opcode and group number, the same pairs as in kPrimary, for instance 80 with group 1 and F7
  // with group 7.
  const std::pair<unsigned, unsigned> map4_groups[] = {
      {0x80, 1}, {0x81, 1}, {0x83, 1}, {0xc0, 3}, {0xc1, 3},
      {0xd0, 3}, {0xd1, 3}, {0xd2, 3}, {0xd3, 3}, {0xf6, 6},
      {0xf7, 7}, {0xfe, 8}, {0xff, 9}};
  for (auto [op, g] : map4_groups) {
    EXPECT_EQ(attr_group_id(m4[op]), g) << op;
  }

  // Map 7: F8 alone, imm32 under pp 10 and 11, no pp 01 table.
  EXPECT_EQ(opcode_attr_vex_index[7][1], nullptr);
  for (unsigned p : {2u, 3u}) {
    const insn_attr_t* t = opcode_attr_vex_index[7][p];
    ASSERT_NE(t, nullptr);
    for (unsigned op = 0; op < 256; ++op) {
      if (op == 0xf8) {
        EXPECT_EQ(attr_imm_kind(t[op]), 3u);
      } else {
        EXPECT_EQ(t[op], 0u) << op;
      }
    }
  }

  // XOP maps are numbered from 8 but stored from 0, so index 1 is map 9.
  const insn_attr_t* x8 = opcode_attr_xop_index[0];
  const insn_attr_t* x9 = opcode_attr_xop_index[1];
  const insn_attr_t* x10 = opcode_attr_xop_index[2];
  ASSERT_TRUE(x8 && x9 && x10);
  for (unsigned op = 0; op < 256; ++op)
    if (x8[op]) {
      EXPECT_EQ(attr_imm_kind(x8[op]), 1u) << op;
    }
  EXPECT_EQ(attr_group_id(x9[0x01]), 28u);
  EXPECT_EQ(attr_group_id(x9[0x02]), 29u);
  EXPECT_EQ(attr_group_id(x9[0x12]), 30u);
  EXPECT_EQ(attr_imm_kind(x10[0x10]), 3u);
  EXPECT_EQ(attr_group_id(x10[0x12]), 31u);
}

struct NamedTable {
  std::string name;
  const insn_attr_t* t;
  size_t size;
  bool group;
};

// Lists the tables that exist at the moment of the call, so the fill must have run first. A table
// held by two index arrays, as with VEX maps 1 to 3 and the escapes, is listed once under each
// name.
std::vector<NamedTable> all_tables() {
  std::vector<NamedTable> out = {{"primary", opcode_attr_primary, 256, false}};
  for (unsigned e = 0; e < INAT_ESCAPE_COUNT; ++e)
    for (unsigned p = 0; p < 4; ++p)
      if (opcode_attr_escape_index[e][p])
        out.push_back({"escape " + std::to_string(e) + "/" + std::to_string(p),
                       opcode_attr_escape_index[e][p], 256, false});
  for (unsigned m = 0; m < INAT_VEX_MAP_COUNT; ++m)
    for (unsigned p = 0; p < 4; ++p)
      if (opcode_attr_vex_index[m][p])
        out.push_back({"vex " + std::to_string(m) + "/" + std::to_string(p),
                       opcode_attr_vex_index[m][p], 256, false});
  for (unsigned x = 0; x < INAT_XOP_MAP_COUNT; ++x)
    if (opcode_attr_xop_index[x])
      out.push_back({"xop " + std::to_string(x + 8), opcode_attr_xop_index[x],
                     256, false});
  for (unsigned g = 0; g < INAT_GROUP_COUNT; ++g)
    for (unsigned p = 0; p < 4; ++p)
      if (opcode_attr_group_index[g][p])
        out.push_back({"group " + std::to_string(g) + "/" + std::to_string(p),
                       opcode_attr_group_index[g][p], 8, true});
  return out;
}

TEST_F(AttrTables, Invariants) {
  for (const NamedTable& nt : all_tables()) {
    for (size_t i = 0; i < nt.size; ++i) {
      const u32 a = nt.t[i];
      SCOPED_TRACE(nt.name + " entry " + std::to_string(i));
      // The mask is bit 24 and bits 27 to 31, the positions without a name in the layout above.
      EXPECT_EQ(a & ((1u << 24) | 0xf8000000u), 0u) << "reserved bits";
      if (a & VEX_ONLY) {
        EXPECT_TRUE(a & VEX);
      }
      if (a & EVEX_ONLY) {
        EXPECT_TRUE(a & VEX);
      }
      // ModRM.reg picks the member, so an opcode with a group must have a ModRM byte.
      if (attr_group_id(a)) {
        EXPECT_TRUE(a & MODRM);
      }
      // Groups do not nest: a member may not lead on to another group, prefix or escape.
      if (nt.group) {
        EXPECT_EQ(attr_group_id(a), 0u);
        EXPECT_EQ(attr_prefix_id(a), 0u);
        EXPECT_EQ(attr_escape_id(a), 0u);
      }
      if (nt.t != opcode_attr_primary) {
        EXPECT_EQ(attr_prefix_id(a), 0u);
      }
      if (attr_escape_id(a)) {
        // Escapes: 0F in the one-byte map, 38 and 3A in the 0F base table.
        const bool primary = nt.t == opcode_attr_primary && i == 0x0f;
        // Compared by address, so VEX map 1, which shares the 0F base table, passes under its own
        // name too.
        const bool two_byte =
            nt.t == opcode_attr_escape_index[1][0] && (i == 0x38 || i == 0x3a);
        EXPECT_TRUE(primary || two_byte);
      }
    }
  }
}

TEST_F(AttrTables, FillStoresExactlyTheSlotsOfTheIndex) {
  size_t filled = 0;
  for (auto& row : opcode_attr_escape_index)
    for (const insn_attr_t* t : row) filled += t != nullptr;
  for (auto& row : opcode_attr_vex_index)
    for (const insn_attr_t* t : row) filled += t != nullptr;
  for (const insn_attr_t* t : opcode_attr_xop_index) filled += t != nullptr;
  for (auto& row : opcode_attr_group_index)
    for (const insn_attr_t* t : row) filled += t != nullptr;
  // The total is 78. The 36 equals the number of tables in kGroups and the 3 are XOP maps 8 to 10;
  // VEX maps 1 to 3 count the escape tables a second time.
  EXPECT_EQ(filled, 12u + 12u + 15u + 3u + 36u);
  for (unsigned p = 0; p < 4; ++p) {
    // Row 0 stands for an opcode without an escape, so a lookup with such an attribute finds no
    // table and gives 0.
    EXPECT_EQ(opcode_attr_escape_index[0][p], nullptr);
    for (unsigned m = 1; m <= 3; ++m)
      EXPECT_EQ(opcode_attr_vex_index[m][p], opcode_attr_escape_index[m][p]);
  }
}

// The index arrays as they stand, to be put back after a test empties them.
struct IndexSnapshot {
  decltype(opcode_attr_escape_index) escape;
  decltype(opcode_attr_group_index) group;
  decltype(opcode_attr_vex_index) vex;
  decltype(opcode_attr_xop_index) xop;
  static IndexSnapshot take() {
    IndexSnapshot s;
    std::memcpy(s.escape, opcode_attr_escape_index, sizeof(s.escape));
    std::memcpy(s.group, opcode_attr_group_index, sizeof(s.group));
    std::memcpy(s.vex, opcode_attr_vex_index, sizeof(s.vex));
    std::memcpy(s.xop, opcode_attr_xop_index, sizeof(s.xop));
    return s;
  }
  // The members are arrays of pointers, so equal bytes mean the same table addresses in the same
  // slots, not merely equal contents.
  bool operator==(const IndexSnapshot& o) const {
    return std::memcmp(this, &o, sizeof(*this)) == 0;
  }
};

// Sets the slots back to null. The one-byte map is no part of the index and stays usable. Whoever
// calls this has to fill again before other tests look anything up.
void clear_index() {
  std::memset(opcode_attr_escape_index, 0, sizeof(opcode_attr_escape_index));
  std::memset(opcode_attr_group_index, 0, sizeof(opcode_attr_group_index));
  std::memset(opcode_attr_vex_index, 0, sizeof(opcode_attr_vex_index));
  std::memset(opcode_attr_xop_index, 0, sizeof(opcode_attr_xop_index));
}

TEST(AttrLookups, BeforeTheFillEveryLookupIsEmptyAndTheFillRepeats) {
  insn_attr_tables_fill();
  const IndexSnapshot filled = IndexSnapshot::take();
  clear_index();
  const insn_attr_t ff = opcode_attr_primary[0xff];
  for (unsigned op = 0; op < 256; ++op) {
    const auto b = static_cast<insn_byte_t>(op);
    for (int lp = 0; lp < 4; ++lp)
      EXPECT_EQ(inat_get_escape_attribute(b, lp, opcode_attr_primary[0x0f]),
                0u);
    for (insn_byte_t m = 0; m < 32; ++m)
      for (insn_byte_t pp = 0; pp < 4; ++pp)
        EXPECT_EQ(inat_get_avx_attribute(b, m, pp), 0u);
    EXPECT_EQ(inat_get_xop_attribute(b, 9), 0u);
    // op serves as the ModRM byte here. Group 9 has no table now, so the lookup falls back to FF's
    // own attribute, grp(9) | MODRM, less the group number.
    EXPECT_EQ(inat_get_group_attribute(b, 0, ff), MODRM);
  }
  // The first call restores a cleared index, the second runs on a full one and must change
  // nothing.
  insn_attr_tables_fill();
  EXPECT_TRUE(IndexSnapshot::take() == filled);
  insn_attr_tables_fill();
  EXPECT_TRUE(IndexSnapshot::take() == filled);
}

TEST_F(AttrTables, LookupCases) {
  struct PrefixCase {
    insn_byte_t prefix;
    int id;
  };
  for (const PrefixCase& c : {PrefixCase{0x66, 1},
                              {0xf3, 2},
                              {0xf2, 3},
                              {0xf0, 0},
                              {0x2e, 0},
                              {0x67, 0},
                              {0x90, 0}})
    EXPECT_EQ(inat_get_last_prefix_id(c.prefix), c.id) << int{c.prefix};

  const insn_attr_t esc1 = opcode_attr_primary[0x0f];
  EXPECT_EQ(inat_get_escape_attribute(0xb8, 2, esc1), MODRM);  // POPCNT
  // The base entry of B8 is VARIANTS alone. Under 66 there is no entry, which gives 0 and not the
  // base attribute; the number 7 names no table, and there the base attribute comes back.
  EXPECT_EQ(inat_get_escape_attribute(0xb8, 0, esc1), VARIANTS);
  EXPECT_EQ(inat_get_escape_attribute(0xb8, 1, esc1), 0u);
  EXPECT_EQ(inat_get_escape_attribute(0xb8, 7, esc1), VARIANTS);
  EXPECT_EQ(inat_get_escape_attribute(0xa2, 0, 0), 0u);  // no escape: row 0

  const insn_attr_t ff = opcode_attr_primary[0xff];
  // D0 is 11 010 000 in binary, so ModRM.reg is 2, a member of group 9 with OP64. F8 below has reg
  // 7, which the group leaves empty, and the opcode's MODRM remains.
  EXPECT_EQ(inat_get_group_attribute(0xd0, 0, ff), MODRM | OP64);  // CALL
  EXPECT_EQ(inat_get_group_attribute(0xf8, 0, ff), MODRM);
  // The table holds imm(1) alone for member 7 of group 4; the MODRM in the result comes from the
  // opcode's attribute.
  EXPECT_EQ(inat_get_group_attribute(0xf8, 0, opcode_attr_primary[0xc6]),
            imm(1) | MODRM);  // XABORT
  // A group without a table: the opcode's own attribute less the group.
  EXPECT_EQ(inat_get_group_attribute(0xc0, 0, opcode_attr_primary[0x80]),
            imm(1) | MODRM);
  // A variant member whose prefix has no table: the opcode's attribute.
  const insn_attr_t g16 = opcode_attr_escape_index[1][0][0x71];
  EXPECT_EQ(inat_get_group_attribute(0xd0, 2, g16), MODRM);
  EXPECT_EQ(inat_get_group_attribute(0xd0, 1, g16), imm(1) | MODRM | VEX);

  // Each of these gives 0: map 7 without a table for pp 01, map 8, and a pp and a map one past
  // what two and five bits can hold.
  EXPECT_EQ(inat_get_avx_attribute(0xf8, 7, 1), 0u);
  EXPECT_EQ(inat_get_avx_attribute(0xf8, 8, 0), 0u);
  EXPECT_EQ(inat_get_avx_attribute(0x10, 1, 4), 0u);
  EXPECT_EQ(inat_get_avx_attribute(0x10, 32, 0), 0u);
  const insn_attr_t map4_00 = opcode_attr_vex_index[4][0][0x00];
  EXPECT_NE(map4_00, 0u);
  EXPECT_FALSE(map4_00 & VARIANTS);
  // The entry exists for pp 00 only. Although it has no VARIANTS, it does not stand in for pp 01.
  EXPECT_EQ(inat_get_avx_attribute(0x00, 4, 1), 0u);
  // An opcode with a group comes back unchanged for each pp; the prefix takes effect later, in the
  // group lookup.
  for (insn_byte_t pp = 0; pp < 4; ++pp)
    EXPECT_EQ(inat_get_avx_attribute(0x71, 1, pp), g16);
  EXPECT_EQ(inat_get_avx_attribute(0x10, 1, 2),
            opcode_attr_escape_index[1][2][0x10]);

  EXPECT_EQ(inat_get_xop_attribute(0x01, 7), 0u);
  EXPECT_EQ(inat_get_xop_attribute(0x01, 32), 0u);
  EXPECT_EQ(inat_get_xop_attribute(0x01, 11), 0u);
  EXPECT_EQ(attr_group_id(inat_get_xop_attribute(0x01, 9)), 28u);
}

}  // namespace
