// The opcode-map generator: what a line derives, and the faults it refuses.
#include <gtest/gtest.h>

#include <string>

#include "inat.h"
#include "opcode_map.h"

namespace {

using inat_gen::attr_table;
using inat_gen::build_tables;
using inat_gen::family;

// Looks a table up by its exact name. The reference points into the caller's vector, so that
// vector must outlive it. A missing name throws, which fails the test with the name in the
// message.
const attr_table& find(const std::vector<attr_table>& tables,
                       const std::string& name) {
  for (const attr_table& t : tables)
    if (t.name == name) return t;
  throw std::runtime_error("no table " + name);
}

TEST(InatGen, DerivesAttributesFromOperandsAndFlags) {
  const std::string map = R"(
[onebyte]
0F ESCAPE ; esc=1
C8 ENTER Iw,Ib
A1 MOV rAX,Ov ; norex2
50-51 PUSH rAX ; d64
D0 GROUP Eb,1 ; grp=3
[0f]
10 MOVUPS Vps,Wps ; v
41 CMOVNO Gv,Ev
41 KANDW Kk,Hk,Uk ; vo
B8 JMPE
[0f f3]
B8 POPCNT Gv,Ev
[0f38]
F2 ANDN Gy,By,Ey ; vo
F3 BOTH Gy,Ey ; vo
F3 BOTH Gy,Ey ; eo
F4 EVEXONLY Vx,Wx ; eo
[map4]
01 ADD Ev,Gv ; eo
00 ADD Eb,Gb ; eo
)";
  // Must stay in scope to the end of the test: the references taken below point into it.
  const std::vector<attr_table> t = build_tables(map, "test.txt");
  const attr_table& one = find(t, "opcode_attr_primary");
  EXPECT_EQ(one.entries[0x0f], attr_make_escape(1));
  // Two immediates in one line: Iw sets the immediate kind and Ib is recorded as the second-byte
  // flag.
  EXPECT_EQ(one.entries[0xc8], attr_make_imm(IMM_WORD) | attr_imm8_second);
  EXPECT_EQ(one.entries[0xa1], attr_mem_offset | attr_rex2_invalid);
  // 0x51 is the upper end of the range 50-51, so this also checks that the last slot is filled.
  EXPECT_EQ(one.entries[0x51], attr_opsize64);
  EXPECT_EQ(one.entries[0xd0], attr_make_group(3) | attr_modrm);
  const attr_table& of = find(t, "attr_0f");
  EXPECT_EQ(of.entries[0x10], attr_modrm | attr_vex_allowed);
  // Two lines share slot 41. KANDW is marked vo but CMOVNO carries no flag, so VEX is allowed
  // without being required.
  EXPECT_EQ(of.entries[0x41], attr_modrm | attr_vex_allowed);
  // JMPE has no operands and adds nothing itself; the attribute comes from the [0f f3] section
  // defining B8 again.
  EXPECT_EQ(of.entries[0xb8], attr_prefix_variants);
  EXPECT_EQ(find(t, "attr_0f_f3").entries[0xb8], attr_modrm);
  const attr_table& m38 = find(t, "attr_0f38");
  EXPECT_EQ(m38.entries[0xf2],
            attr_modrm | attr_vex_allowed | attr_vex_required);
  // One vo line and one eo line: a VEX form exists, so the slot requires VEX but not EVEX. F4
  // below has only an eo line and does require EVEX.
  EXPECT_EQ(m38.entries[0xf3],
            attr_modrm | attr_vex_allowed | attr_vex_required);
  EXPECT_EQ(m38.entries[0xf4],
            attr_modrm | attr_vex_allowed | attr_evex_required);
  const attr_table& m4 = find(t, "attr_map4");
  // Ev in slot 01 sets the bit and the byte operand Eb in slot 00 does not. Only this bit is
  // tested, not the whole entry.
  EXPECT_TRUE(m4.entries[0x01] & attr_pp_opsize);
  EXPECT_FALSE(m4.entries[0x00] & attr_pp_opsize);

  const std::string src = inat_gen::emit_source(t, "test.txt");
  // The [0f f3] table is registered under both the escape and the VEX index, at map 1 and prefix
  // slot 2. A section without a prefix, such as [map4], goes in slot 0.
  EXPECT_NE(src.find("opcode_attr_escape_index[1][2] = attr_0f_f3;"),
            std::string::npos);
  EXPECT_NE(src.find("opcode_attr_vex_index[1][2] = attr_0f_f3;"),
            std::string::npos);
  EXPECT_NE(src.find("opcode_attr_vex_index[4][0] = attr_map4;"),
            std::string::npos);
}

// A complete map text and a fragment that must occur somewhere in the resulting error message.
struct BadMap {
  const char* text;
  const char* message;
};

TEST(InatGen, RefusesFaultyMaps) {
  const BadMap cases[] = {
      {"[0f]\n", "no [onebyte] section"},
      {"00 ADD Eb,Gb\n", "before the first section"},
      {"[onebyte]\n[onebyte]\n", "section repeated"},
      {"[twobyte]\n", "unknown section"},
      // The map's words are quoted with their unprintable bytes escaped.
      {"[two\x1b[2Jbyte]\n", "unknown section \"two\\x1b[2Jbyte\""},
      {"[onebyte 66]\n", "no prefix variants"},
      {"[onebyte]\n[group 32]\n", "group number 1-31"},
      {"[onebyte]\n[0f 67]\n", "unknown prefix"},
      {"[onebyte]\n0G ADD\n", "bad opcode"},
      {"[onebyte]\n10-0F ADD\n", "runs backwards"},
      {"[onebyte]\n10\n", "a slot and a mnemonic"},
      {"[onebyte]\n10 ADD Eb, Gb\n", "one comma-separated word"},
      {"[onebyte]\n10 ADD Eb,Ix\n", "unknown immediate"},
      {"[onebyte]\n10 ADD Iz,Ib\n", "unsupported immediate pair"},
      {"[onebyte]\n10 ADD Eb,Ib\n10 ADC Eb,Iz\n", "immediate differs"},
      {"[onebyte]\n10 ADD ; fast\n", "unknown flag"},
      {"[onebyte]\n10 ADD ; f\x07\\st\n", "unknown flag \"f\\x07\\x5cst\""},
      {"[onebyte]\n10 ADD ; v vo\n", "more than one of v, vo, eo"},
      {"[onebyte]\n10 ADD ; grp=40\n", "group number out of range"},
      {"[onebyte]\n10 ADD ; esc=2\n", "no escape 2 here"},
      {"[onebyte]\n[0f]\n10 X ; prefix=1\n", "one-byte map"},
      {"[onebyte]\n[group 4]\n/8 MOV\n", "/0 to /7"},
      {"[onebyte]\n[group 4]\n/1 X ; grp=5\n", "a group inside a group"},
      {"[onebyte]\n[group 4]\n/1 X Eb\n", "no opcode names it"},
      {"[onebyte]\n[0f 66]\n10 X Vx\n", "without its base table"},
      {"[onebyte]\n[0f]\n71 G ; grp=16\n[0f 66]\n71 X Ux\n",
       "escape or group entry with prefix variants"},
      {"[onebyte]\n10 X Ob,Ib\n", "a memory offset and an immediate"},
  };
  // The failures are non-fatal, so one wrong case does not hide the later ones. Only map_error is
  // caught; another exception type ends the test.
  for (const BadMap& c : cases) {
    try {
      build_tables(c.text, "bad.txt");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const inat_gen::map_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.text << " -> " << e.what();
      // Searching backwards from position 0 can match only at the start, so this checks that the
      // message begins with the file name.
      EXPECT_EQ(std::string(e.what()).rfind("bad.txt", 0), 0u) << e.what();
    }
  }
}

}  // namespace
