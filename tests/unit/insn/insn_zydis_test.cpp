// The decoder against Zydis, an independent table-driven decoder: over every
// opcode of the legacy maps with each mandatory prefix, ModRM/SIB/
// displacement forms, REX.W, 66 and 67, over the VEX, EVEX and XOP maps, and
// over a fixed-seed sample of random bytes, in 64-bit and 32-bit mode. Where
// Zydis decodes an instruction, the decoder must decode it to the same
// shape: length, ModRM and SIB presence, displacement and immediate sizes,
// address size. The differences the decoder has on purpose are listed in
// one table below; anything else is a failure.
#include <Zydis/Zydis.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "inat.h"
#include "insn.h"
#include "insn_test_util.h"

namespace {

using insn_test::Bytes;
using insn_test::hex;

// What the two decoders are compared on. shape_of fills it from our decoder and Oracle::decode
// from Zydis, and the defaulted == compares every field. A new field must therefore be filled on
// both sides, otherwise it stays zero on one of them and shows up as a difference.
struct Shape {
  int length = 0;
  bool modrm = false;
  bool sib = false;
  int disp = 0;  // displacement or memory-offset bytes
  int imm0 = 0;  // first immediate
  int imm1 = 0;  // second immediate (ENTER, far selector, a second Ib)
  int addr = 0;  // address size in bytes
  bool operator==(const Shape&) const = default;
};

// isa takes no part in the comparison; it only lets the table of differences recognise Knights
// Corner instructions.
struct OracleResult {
  Shape shape;
  ZydisISAExt isa;
};

// An empty shape means our decoder returned an error, so "undecoded" in a report is a refusal and
// not a length of zero.
std::string describe(const std::optional<Shape>& s) {
  if (!s) return "undecoded";
  char buf[128];
  std::snprintf(buf, sizeof(buf),
                "len %d modrm %d sib %d disp %d imm %d+%d addr %d", s->length,
                s->modrm, s->sib, s->disp, s->imm0, s->imm1, s->addr);
  return buf;
}

struct Ours {
  int err;
  insn in;
};

// The insn is returned even when err is set. shape_of checks err, but most entries of the
// differences table read the insn's fields without looking at it.
Ours decode_ours(const Bytes& b, bool x86_64) {
  Ours o{};
  o.err = insn_decode(&o.in, b.data(), static_cast<int>(b.size()),
                      x86_64 ? INSN_MODE_64 : INSN_MODE_32);
  return o;
}

std::optional<Shape> shape_of(const Ours& o) {
  if (o.err) return std::nullopt;
  const insn& in = o.in;
  Shape s;
  s.length = in.length;
  s.modrm = in.modrm.nbytes != 0;
  s.sib = in.sib.nbytes != 0;
  s.disp = in.displacement.nbytes;
  s.addr = in.addr_bytes;
  // The two halves of the offset are added, so 4 + 4 bytes become a displacement of 8. The early
  // return leaves both immediates at zero.
  if (in.attr & attr_mem_offset) {
    // Zydis keeps a memory offset in its displacement.
    s.disp += in.moffset1.nbytes + in.moffset2.nbytes;
    return s;
  }
  // A 64-bit immediate is held in two parts here but is one immediate to Zydis, so the parts are
  // summed: 4 + 4 gives imm0 8 and imm1 0. Other pairs are really separate operands and stay
  // apart, as in ENTER, whose 2 and 1 bytes give imm 2+1.
  const unsigned kind = attr_imm_kind(in.attr);
  const bool wide = kind == IMM_QWORD || (kind == IMM_V && in.opnd_bytes == 8);
  if (wide) {
    s.imm0 = in.immediate1.nbytes + in.immediate2.nbytes;
  } else {
    s.imm0 = in.immediate1.nbytes;
    s.imm1 = in.immediate2.nbytes;
  }
  return s;
}

class Oracle {
 public:
  explicit Oracle(bool x86_64) {
    ZydisDecoderInit(
        &dec_,
        x86_64 ? ZYDIS_MACHINE_MODE_LONG_64 : ZYDIS_MACHINE_MODE_LEGACY_32,
        x86_64 ? ZYDIS_STACK_WIDTH_64 : ZYDIS_STACK_WIDTH_32);
  }
  std::optional<OracleResult> decode(const Bytes& b) const {
    ZydisDecodedInstruction zi;
    // The null context skips what operand decoding would need; the lengths and raw field sizes
    // used below come from the instruction alone.
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&dec_, nullptr, b.data(),
                                                    b.size(), &zi)))
      return std::nullopt;
    Shape s;
    s.length = zi.length;
    s.modrm = (zi.attributes & ZYDIS_ATTRIB_HAS_MODRM) != 0;
    s.sib = (zi.attributes & ZYDIS_ATTRIB_HAS_SIB) != 0;
    // Zydis gives these sizes in bits and Shape holds bytes: a 32-bit displacement becomes 4, an
    // absent one stays 0.
    s.disp = zi.raw.disp.size / 8;
    s.imm0 = zi.raw.imm[0].size / 8;
    s.imm1 = zi.raw.imm[1].size / 8;
    s.addr = zi.address_width / 8;
    return OracleResult{s, zi.meta.isa_ext};
  }

 private:
  ZydisDecoder dec_;
};

// A range test on prefix ids, so it depends on the order of the PREFIX_ constants: the legacy ones
// must lie together from PREFIX_OPSIZE to PREFIX_LEGACY_LAST. It reads the primary opcode table.
bool is_legacy_prefix(u8 b) {
  const unsigned k = attr_prefix_id(opcode_attr_primary[b]);
  return k >= PREFIX_OPSIZE && k <= PREFIX_LEGACY_LAST;
}
// True for 40 to 4F. In 32-bit mode these bytes are INC and DEC, so callers must check the mode
// themselves.
bool is_rex(u8 b) { return (b & 0xf0) == 0x40; }

// The leading run of legacy prefixes (and, in 64-bit mode, REX bytes).
size_t prefix_run(const Bytes& b, bool x86_64) {
  // Legacy prefixes and REX bytes are accepted in any order, so 48 66 0F gives 2 in 64-bit mode
  // and 0 in 32-bit mode.
  size_t i = 0;
  while (i < b.size() && (is_legacy_prefix(b[i]) || (x86_64 && is_rex(b[i]))))
    ++i;
  return i;
}

// Holds references to locals of Comparison::check, so it is valid only while the table is being
// searched; an entry must not keep it.
struct Case {
  const Bytes& bytes;
  bool x86_64;
  const Ours& ours;
  const OracleResult& zydis;
};

// The opcode bytes as the decoder took them, for the per-opcode entries.
bool legacy_opcode_is(const Case& c, std::initializer_list<u8> op) {
  // VEX-coded and REX2 instructions are turned away because their opcode bytes could equal a
  // legacy opcode's. The size test must come before the loop, which indexes opcode.bytes by the
  // position in op.
  const insn& in = c.ours.in;
  if (!in.opcode.got || in.vex_prefix.nbytes || in.rex_prefix.nbytes == 2 ||
      in.opcode.nbytes != op.size())
    return false;
  size_t i = 0;
  for (u8 v : op)
    if (in.opcode.bytes[i++] != v) return false;
  return true;
}

// The reviewed differences: each entry names what the decoder does on
// purpose and recognises the instructions it covers.
struct Difference {
  // Also the key under which Comparison counts the instructions an entry excused, so each text
  // must be distinct.
  const char* what;
  std::function<bool(const Case&)> covers;
};

// Consulted only after the shapes have differed, and the first entry that covers a case ends the
// search. Where entries overlap, their order changes which one is credited but not whether the
// test passes. An entry that is too broad hides real decoder errors.
const std::vector<Difference>& differences() {
  static const std::vector<Difference> table = {
      {"more than four distinct legacy prefixes: the fifth is taken as the "
       "opcode",
       [](const Case& c) {
         // Repeats do not count: 66 66 67 has two distinct prefixes.
         std::vector<u8> seen;
         for (size_t i = 0; i < c.bytes.size() && is_legacy_prefix(c.bytes[i]);
              ++i)
           if (std::find(seen.begin(), seen.end(), c.bytes[i]) == seen.end())
             seen.push_back(c.bytes[i]);
         return seen.size() > 4;
       }},
      {"a REX prefix before a legacy prefix or another REX: the decoder "
       "takes REX only after the legacy prefixes, then the opcode",
       [](const Case& c) {
         if (!c.x86_64) return false;
         const size_t run = prefix_run(c.bytes, true);
         // The last byte of the run is left out because a REX there stands directly before the
         // opcode, where it belongs. 66 48 is therefore not covered, while 48 66 is.
         for (size_t i = 0; i + 1 < run; ++i)
           if (is_rex(c.bytes[i])) return true;
         return false;
       }},
      {"the mandatory prefix is the last legacy prefix, where Zydis prefers "
       "F2/F3 over 66 wherever they stand",
       [](const Case& c) {
         // Rebuilds Zydis's choice: the last F2 or F3 if there is one, else 66. For F3 66 that is
         // F3 while the decoder's last prefix is 66, so the entry applies; for 66 F3 both agree
         // and a difference still fails.
         int zydis = 0;
         bool has66 = false;
         for (size_t i = 0; i < c.bytes.size() && is_legacy_prefix(c.bytes[i]);
              ++i) {
           if (c.bytes[i] == 0xf3) zydis = PREFIX_REPE;
           if (c.bytes[i] == 0xf2) zydis = PREFIX_REPNE;
           if (c.bytes[i] == 0x66) has66 = true;
         }
         if (!zydis && has66) zydis = PREFIX_OPSIZE;
         return zydis != inat_get_last_prefix_id(c.ours.in.prefixes.bytes[3]);
       }},
      {"an opcode invalid in 64-bit mode decodes as that one byte",
       [](const Case& c) {
         // Equality, not a mask test: an attribute that carries further flags is not excused.
         return c.x86_64 && c.ours.in.attr == attr_not_in_64bit;
       }},
      {"the forced-emulation prefix (UD2 and three letters) is skipped",
       [](const Case& c) { return c.ours.in.emulate_prefix_size != 0; }},
      {"0F 19, 0F 1D and 0F FF carry no ModRM in the decoder's 0F map",
       [](const Case& c) {
         return legacy_opcode_is(c, {0x0f, 0x19}) ||
                legacy_opcode_is(c, {0x0f, 0x1d}) ||
                legacy_opcode_is(c, {0x0f, 0xff});
       }},
      {"MOV to and from control and debug registers: the decoder reads the "
       "addressing form that mod gives, the processor takes a register",
       [](const Case& c) {
         for (u8 op = 0x20; op <= 0x23; ++op)
           if (legacy_opcode_is(c, {0x0f, op})) return true;
         return false;
       }},
      {"66 0F 78 and F2 0F 78 share one entry between the EVEX conversions "
       "and SSE4a EXTRQ/INSERTQ; the entry describes the EVEX form, without "
       "the legacy forms' two immediates",
       [](const Case& c) {
         // The prefix is checked as well as the opcode, so 0F 78 with no prefix or with F3 is not
         // excused.
         const int lp = inat_get_last_prefix_id(c.ours.in.prefixes.bytes[3]);
         return legacy_opcode_is(c, {0x0f, 0x78}) &&
                (lp == PREFIX_OPSIZE || lp == PREFIX_REPNE);
       }},
      {"the address size is the one the mode and 67 give, where Zydis fixes "
       "it for a few instructions (MPX bounds, ENCLV)",
       [](const Case& c) {
         const std::optional<Shape> s = shape_of(c.ours);
         if (!s) return false;
         // Only the address size is forgiven: it is overwritten with Zydis's value and everything
         // else must still match, so a wrong length on 0F 01 remains a failure.
         Shape same = *s;
         same.addr = c.zydis.shape.addr;
         return same == c.zydis.shape && (legacy_opcode_is(c, {0x0f, 0x01}) ||
                                          legacy_opcode_is(c, {0x0f, 0x1a}) ||
                                          legacy_opcode_is(c, {0x0f, 0x1b}));
       }},
      {"3DNow! (0F 0F): the byte after the operands, which picks the "
       "operation, counts as a one-byte immediate",
       [](const Case& c) {
         return legacy_opcode_is(c, {0x0f, 0x0f});
       }},
      {"32-bit mode: 8F starts an XOP prefix only when the next byte's top "
       "bits are 11, as C4, C5 and 62 do; otherwise it is POP",
       [](const Case& c) {
         // With mod 11 the byte should have begun an XOP prefix, so a plain 8F opcode followed by
         // such a ModRM is not covered.
         return !c.x86_64 && legacy_opcode_is(c, {0x8f}) &&
                (c.ours.in.modrm.bytes[0] & 0xc0) != 0xc0;
       }},
      {"Knights Corner instructions that Zydis places in the VEX space: not in "
       "the published maps the tables follow",
       [](const Case& c) {
         return c.zydis.isa == ZYDIS_ISA_EXT_KNC ||
                c.zydis.isa == ZYDIS_ISA_EXT_KNCE ||
                c.zydis.isa == ZYDIS_ISA_EXT_KNCV;
       }},
      {"prefixes unknown to Zydis (REX2, EVEX map 4, VEX map 7): covered by "
       "vectors of their own",
       [](const Case& c) {
         const insn& in = c.ours.in;
         if (in.rex_prefix.nbytes == 2) return true;
         // The first prefix byte tells EVEX from three-byte VEX, and the map number sits in the
         // second: the low three bits for EVEX (62 F4 gives 4), the low five for VEX (C4 E7 gives
         // 7).
         const unsigned kind =
             attr_prefix_id(opcode_attr_primary[in.vex_prefix.bytes[0]]);
         if (kind == PREFIX_EVEX) return (in.vex_prefix.bytes[1] & 7) == 4;
         if (kind == PREFIX_VEX3) return (in.vex_prefix.bytes[1] & 0x1f) == 7;
         return false;
       }},
  };
  return table;
}

// Collects the results of one test in one mode: call check for each byte string, then expect_clean
// once at the end. Every string Zydis decodes adds to compared_; one that differs then adds either
// to covered_ or to mismatches_.
class Comparison {
 public:
  explicit Comparison(bool x86_64) : x86_64_(x86_64), oracle_(x86_64) {}

  void check(Bytes b) {
    // Both decoders must see the same bytes, and strings from with_filler can exceed the limit: a
    // three-byte head, an opcode, a six-byte form and the filler make 24.
    if (b.size() > INSN_BYTES_LIMIT) b.resize(INSN_BYTES_LIMIT);
    const std::optional<OracleResult> z = oracle_.decode(b);
    if (!z) return;  // Zydis rejects it: nothing to compare
    ++compared_;
    const Ours o = decode_ours(b, x86_64_);
    const std::optional<Shape> s = shape_of(o);
    // An empty optional never equals a Shape, so an instruction our decoder refuses but Zydis
    // accepts goes on to the table like any other difference.
    if (s == z->shape) return;
    const Case c{b, x86_64_, o, *z};
    for (const Difference& d : differences()) {
      if (d.covers(c)) {
        ++covered_[d.what];
        return;
      }
    }
    // One report per opcode (the bytes up to and including it).
    const insn& in = o.in;
    // The parts are summed in the order they stand in the encoding, so differences that vary only
    // in ModRM or later bytes share a key and are reported once.
    const size_t head = in.emulate_prefix_size + in.prefixes.nbytes +
                        in.rex_prefix.nbytes + in.vex_prefix.nbytes +
                        in.opcode.nbytes;
    const std::string key = hex(Bytes(b.begin(), b.begin() + head));
    // Limits the report only; mismatches_ below still counts every uncovered difference.
    if (failures_.size() < 60 && !reported_.count(key)) {
      reported_.insert(key);
      failures_.push_back(hex(b) + "\n    ours:  " + describe(s) +
                          "\n    zydis: " + describe(z->shape));
    }
    ++mismatches_;
  }

  void expect_clean(const char* what) {
    std::string report;
    for (const std::string& f : failures_) report += "  " + f + "\n";
    EXPECT_EQ(mismatches_, 0u) << what << (x86_64_ ? " (64-bit)" : " (32-bit)")
                               << ": " << compared_ << " compared\n"
                               << report;
    // Without this the test would pass with nothing compared, for example if Zydis rejected every
    // string.
    EXPECT_GT(compared_, 0u);
    // Printed on success too, so that an entry which starts to excuse many more instructions can
    // be noticed.
    for (const auto& [name, n] : covered_)
      std::printf("  %s: %zu covered by \"%s\"\n", what, n, name.c_str());
  }

 private:
  bool x86_64_;
  Oracle oracle_;
  size_t compared_ = 0;
  size_t mismatches_ = 0;
  std::vector<std::string> failures_;
  std::set<std::string> reported_;
  std::map<std::string, size_t> covered_;
};

// ModRM forms: every reg field under a register and a SIB operand, and the
// addressing forms with displacements (32-bit and 16-bit address sizes).
std::vector<Bytes> modrm_forms() {
  std::vector<Bytes> forms;
  for (u8 reg = 0; reg < 8; ++reg) {
    // Mod 11 with rm 0: reg 3 gives D8. The next form has rm 4, which calls for a SIB byte, and 24
    // is [rsp]: reg 3 gives 1C 24. Under 16-bit addressing rm 4 is [si] without a SIB, and the 24
    // is simply the next byte.
    forms.push_back({static_cast<u8>(0xc0 | reg << 3)});
    forms.push_back({static_cast<u8>(0x04 | reg << 3), 0x24});
  }
  const Bytes more[] = {
      {0x08},                                // [rax]
      {0x0d, 0x11, 0x22, 0x33, 0x44},        // rip/disp32 (16-bit: [di])
      {0x4c, 0x24, 0x08},                    // sib + disp8
      {0x8b, 0x11, 0x22, 0x33, 0x44},        // disp32
      {0x0c, 0x25, 0x11, 0x22, 0x33, 0x44},  // sib, no base: disp32
      {0x0e, 0x11, 0x22},                    // 16-bit: disp16
      {0x4e, 0x08},                          // disp8
  };
  forms.insert(forms.end(), std::begin(more), std::end(more));
  return forms;
}

// Enough trailing bytes for any immediate; none is a prefix.
Bytes with_filler(Bytes b) {
  static const u8 filler[] = {0x11, 0x21, 0x31, 0x01, 0x12, 0x22, 0x32,
                              0x02, 0x13, 0x23, 0x33, 0x03, 0x14, 0x24};
  for (u8 f : filler) b.push_back(f);
  return b;
}

// Every opcode byte after each head (prefixes and escapes), with each
// ModRM form.
void check_every_opcode(Comparison& cmp, const std::vector<Bytes>& heads) {
  // The 23 forms and 256 opcodes make 5888 strings for each head, so every added head has a
  // noticeable cost.
  const std::vector<Bytes> forms = modrm_forms();
  for (const Bytes& head : heads)
    for (unsigned op = 0; op < 256; ++op)
      for (const Bytes& form : forms) {
        Bytes b = head;
        b.push_back(static_cast<u8>(op));
        b.insert(b.end(), form.begin(), form.end());
        cmp.check(with_filler(b));
      }
}

class ZydisDifferential : public ::testing::TestWithParam<bool> {
 protected:
  // Decoding and is_legacy_prefix both use the attribute tables, so they are filled before any
  // test body runs.
  void SetUp() override { insn_attr_tables_fill(); }
};

TEST_P(ZydisDifferential, LegacyMapsWithPrefixesAndAddressingForms) {
  const bool x86_64 = GetParam();
  Comparison cmp(x86_64);
  const std::vector<Bytes> escapes = {{}, {0x0f}, {0x0f, 0x38}, {0x0f, 0x3a}};
  std::vector<Bytes> prefix_sets = {{},     {0x66}, {0xf3},       {0xf2},
                                    {0x67}, {0xf0}, {0x66, 0x67}, {0x66, 0xf2}};
  // Only in 64-bit mode are these REX bytes; in 32-bit mode 48 and 41 would be opcodes themselves.
  // REX stands last, after the legacy prefixes.
  if (x86_64) {
    prefix_sets.push_back({0x48});
    prefix_sets.push_back({0x66, 0x48});
    prefix_sets.push_back({0xf3, 0x41});
  }
  std::vector<Bytes> heads;
  for (const Bytes& esc : escapes)
    for (Bytes head : prefix_sets) {
      // The escape goes after the prefixes, since a byte following 0F is read as an opcode.
      head.insert(head.end(), esc.begin(), esc.end());
      heads.push_back(head);
    }
  check_every_opcode(cmp, heads);
  cmp.expect_clean("legacy maps");
}

TEST_P(ZydisDifferential, VexEvexAndXopMaps) {
  const bool x86_64 = GetParam();
  Comparison cmp(x86_64);
  std::vector<Bytes> prefixes;
  for (u8 pp = 0; pp < 4; ++pp)
    for (u8 l = 0; l < 2; ++l) {
      // F8 sets the inverted R and vvvv bits, meaning no extension and no extra register; l = 1
      // with pp = 2 gives FE. The set top bits also make C5 a VEX prefix in 32-bit mode, where it
      // would otherwise be LDS.
      prefixes.push_back({0xc5, static_cast<u8>(0xf8 | l << 2 | pp)});
      for (u8 map = 1; map <= 3; ++map)
        for (u8 w = 0; w < 2; ++w)
          prefixes.push_back({0xc4, static_cast<u8>(0xe0 | map),
                              static_cast<u8>(w << 7 | 0x78 | l << 2 | pp)});
    }
  // 7C is vvvv all ones plus the bit that EVEX fixes at 1. The last byte varies the rest: 08 is
  // the plain form, 48 selects 512 bits, 18 sets the broadcast or rounding bit and 09 masks with
  // k1.
  for (u8 pp = 0; pp < 4; ++pp)
    for (u8 map : {1, 2, 3, 5, 6})
      for (u8 w = 0; w < 2; ++w)
        for (u8 p3 : {0x08, 0x48, 0x18, 0x09})
          prefixes.push_back({0x62, static_cast<u8>(0xf0 | map),
                              static_cast<u8>(w << 7 | 0x7c | pp), p3});
  // XOP maps start at 8, which keeps the prefix apart from POP in 64-bit mode; the top bits 11 do
  // so in 32-bit mode.
  for (u8 map : {8, 9, 10})
    for (u8 w = 0; w < 2; ++w)
      for (u8 l = 0; l < 2; ++l)
        prefixes.push_back({0x8f, static_cast<u8>(0xe0 | map),
                            static_cast<u8>(w << 7 | 0x78 | l << 2)});
  check_every_opcode(cmp, prefixes);
  cmp.expect_clean("VEX, EVEX and XOP maps");
}

TEST_P(ZydisDifferential, RandomByteStrings) {
  const bool x86_64 = GetParam();
  Comparison cmp(x86_64);
  // std::mt19937 yields the same sequence everywhere for a given seed, so a failure can be
  // reproduced; each mode has its own.
  std::mt19937 rng(x86_64 ? 0x5eed64u : 0x5eed32u);
  for (int i = 0; i < 400000; ++i) {
    Bytes b(INSN_BYTES_LIMIT);
    for (u8& v : b) v = static_cast<u8>(rng());
    cmp.check(b);
  }
  cmp.expect_clean("random bytes");
}

INSTANTIATE_TEST_SUITE_P(Modes, ZydisDifferential, ::testing::Bool(),
                         [](const auto& info) {
                           // The parameter is the x86_64 flag, so every test above runs once per
                           // mode.
                           return info.param ? "Mode64" : "Mode32";
                         });

}  // namespace
