#include "opcode_map.h"

#include <cctype>
#include <cstdio>
#include <set>
#include <sstream>

// By its path: this library has only its own directory and the decoder's
// on its include path.
#include "../imagelib/shown_name.h"
#include "inat.h"

namespace inat_gen {

namespace {

using imagetool::printable;

// A word of the map in quotes, its unprintable bytes escaped.
// (Appended, not inserted before: GCC 12 at -O2 sees a false overlap in
// a literal + string.)
std::string quoted(const std::string& w) {
  std::string s(1, '"');
  s += printable(w);
  s += '"';
  return s;
}

// How a line's instruction may be encoded.
enum class encoding { legacy, both, vex_only, evex_only };

// One slot's lines, merged.
struct slot_state {
  bool used = false;
  u32 bits = 0;  // everything but the VEX/EVEX requirement bits
  bool any_vex = false;
  bool all_vex_only = true;  // every line is vo or eo
  bool all_evex_only = true;
  bool has_imm = false;
  std::string first_line;
};

struct parsed_table {
  table_id id;
  std::vector<slot_state> slots;
  int line = 0;
};

[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw map_error(where + ": " + what);
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

bool parse_hex_byte(const std::string& s, unsigned* out) {
  if (s.size() != 2 || !std::isxdigit(static_cast<unsigned char>(s[0])) ||
      !std::isxdigit(static_cast<unsigned char>(s[1])))
    return false;
  *out = static_cast<unsigned>(std::stoul(s, nullptr, 16));
  return true;
}

bool parse_number(const std::string& s, unsigned* out) {
  if (s.empty() || s.size() > 3) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  *out = static_cast<unsigned>(std::stoul(s));
  return true;
}

unsigned parse_prefix_word(const std::string& w, const std::string& where) {
  if (w == "66") return PREFIX_OPSIZE;
  if (w == "f3") return PREFIX_REPE;
  if (w == "f2") return PREFIX_REPNE;
  fail(where, "unknown prefix " + quoted(w) + " (66, f3 or f2)");
}

table_id parse_section(const std::string& header, const std::string& where) {
  const std::vector<std::string> w = words(header);
  if (w.empty()) fail(where, "empty section name");
  const std::string& name = w[0];
  table_id id{family::onebyte, 0, 0};
  size_t next = 1;
  if (name == "onebyte") {
    id.fam = family::onebyte;
  } else if (name == "0f" || name == "0f38" || name == "0f3a") {
    id.fam = family::escape;
    id.number = name == "0f" ? 1 : name == "0f38" ? 2 : 3;
  } else if (name.rfind("map", 0) == 0 &&
             parse_number(name.substr(3), &id.number) && id.number >= 4 &&
             id.number <= 7) {
    id.fam = family::vex_map;
  } else if (name.rfind("xop", 0) == 0 &&
             parse_number(name.substr(3), &id.number) && id.number >= 8 &&
             id.number < INAT_XOP_MAP_FIRST + INAT_XOP_MAP_COUNT) {
    id.fam = family::xop_map;
  } else if (name == "group") {
    id.fam = family::group;
    if (w.size() < 2 || !parse_number(w[1], &id.number) || id.number < 1 ||
        id.number >= INAT_GROUP_COUNT)
      fail(where, "a group section needs a group number 1-31");
    next = 2;
  } else {
    fail(where, "unknown section " + quoted(name));
  }
  if (next < w.size()) {
    if (id.fam == family::onebyte || id.fam == family::xop_map)
      fail(where, quoted(name) + " has no prefix variants");
    id.prefix = parse_prefix_word(w[next], where);
    ++next;
  }
  if (next != w.size()) fail(where, "trailing words in the section name");
  return id;
}

bool is_modrm_letter(char c) {
  // The manuals' addressing methods encoded in ModRM (reg or r/m), and K:
  // an opmask register in ModRM.
  return std::string("CDEGKMNPQRSTUVW").find(c) != std::string::npos;
}

// An operand code: one capital letter, then the size in small letters or
// digits (Eb, Gv, Ib, Vps, M, Mq). Registers are written otherwise (AL,
// rAX, eAX, DX, CS, 1) and encode nothing.
bool is_operand_code(const std::string& op) {
  if (op.empty() || !std::isupper(static_cast<unsigned char>(op[0])))
    return false;
  for (size_t i = 1; i < op.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(op[i]);
    if (!std::islower(c) && !std::isdigit(c)) return false;
  }
  return true;
}

unsigned immediate_kind(const std::string& op) {
  if (op == "Ib" || op == "Jb" || op == "Lx" || op == "L") return IMM_BYTE;
  if (op == "Iw") return IMM_WORD;
  if (op == "Id") return IMM_DWORD;
  if (op == "Iq") return IMM_QWORD;
  if (op == "Ap") return IMM_FAR_PTR;
  if (op == "Iz" || op == "Jz") return IMM_Z;
  if (op == "Iv") return IMM_V;
  return IMM_NONE;
}

// The attribute bits the operand codes imply.
u32 operand_bits(const std::string& operands, bool word_form_sizes,
                 const std::string& where) {
  u32 bits = 0;
  unsigned imm = IMM_NONE;
  bool second = false;
  for (const std::string& op : split(operands, ',')) {
    if (op.empty()) fail(where, "empty operand");
    if (!is_operand_code(op)) continue;
    const char letter = op[0];
    if (letter == 'I' || letter == 'J' || letter == 'A' || letter == 'L') {
      const unsigned k = immediate_kind(op);
      if (k == IMM_NONE) fail(where, "unknown immediate " + quoted(op));
      if (imm == IMM_NONE) {
        imm = k;
      } else if (k == IMM_BYTE && !second &&
                 (imm == IMM_BYTE || imm == IMM_WORD)) {
        second = true;
      } else {
        fail(where, "unsupported immediate pair");
      }
    } else if (letter == 'O') {
      bits |= attr_mem_offset;
    } else if (is_modrm_letter(letter)) {
      bits |= attr_modrm;
    }
    // A word, doubleword or quadword operand ("v" size) under an EVEX map-4
    // prefix: pp 01 selects the 16-bit form.
    if (word_form_sizes && op.size() >= 2 && op[1] == 'v' &&
        is_modrm_letter(letter))
      bits |= attr_pp_opsize;
  }
  bits |= attr_make_imm(imm);
  if (second) bits |= attr_imm8_second;
  return bits;
}

struct line_flags {
  u32 bits = 0;
  encoding enc = encoding::legacy;
  unsigned group = 0;
};

line_flags parse_flags(const std::string& text, const table_id& table,
                       const std::string& where) {
  line_flags f;
  for (const std::string& w : words(text)) {
    unsigned n = 0;
    if (w == "d64" || w == "f64") {
      f.bits |= attr_opsize64;
    } else if (w == "i64") {
      f.bits |= attr_not_in_64bit;
    } else if (w == "norex2") {
      f.bits |= attr_rex2_invalid;
    } else if (w == "v" || w == "vo" || w == "eo") {
      if (f.enc != encoding::legacy) fail(where, "more than one of v, vo, eo");
      f.enc = w == "v"    ? encoding::both
              : w == "vo" ? encoding::vex_only
                          : encoding::evex_only;
    } else if (w.rfind("grp=", 0) == 0) {
      if (!parse_number(w.substr(4), &n) || n < 1 || n >= INAT_GROUP_COUNT)
        fail(where, "group number out of range: " + printable(w));
      if (table.fam == family::group) fail(where, "a group inside a group");
      f.group = n;
      f.bits |= attr_make_group(n) | attr_modrm;
    } else if (w.rfind("esc=", 0) == 0) {
      if (!parse_number(w.substr(4), &n) || n < 1 || n > 3)
        fail(where, "escape number out of range: " + printable(w));
      const bool allowed =
          table.prefix == 0 &&
          ((table.fam == family::onebyte && n == 1) ||
           (table.fam == family::escape && table.number == 1 && n > 1));
      if (!allowed) fail(where, "no escape " + std::to_string(n) + " here");
      f.bits |= attr_make_escape(n);
    } else if (w.rfind("prefix=", 0) == 0) {
      if (!parse_number(w.substr(7), &n) || n < 1 || n > PREFIX_XOP)
        fail(where, "prefix kind out of range: " + printable(w));
      if (table.fam != family::onebyte)
        fail(where, "prefixes belong to the one-byte map");
      f.bits |= attr_make_prefix(n);
    } else {
      fail(where, "unknown flag " + quoted(w));
    }
  }
  return f;
}

std::string table_name(const table_id& id) {
  static const char* const prefix_names[] = {"", "_66", "_f3", "_f2"};
  std::string base;
  switch (id.fam) {
    case family::onebyte:
      return "opcode_attr_primary";
    case family::escape:
      base = id.number == 1   ? "attr_0f"
             : id.number == 2 ? "attr_0f38"
                              : "attr_0f3a";
      break;
    case family::vex_map:
      base = "attr_map" + std::to_string(id.number);
      break;
    case family::xop_map:
      base = "attr_xop" + std::to_string(id.number);
      break;
    case family::group:
      base = "attr_group" + std::to_string(id.number);
      break;
  }
  return base + prefix_names[id.prefix];
}

void parse_slots(const std::string& s, const table_id& table,
                 const std::string& where, unsigned* lo, unsigned* hi) {
  const std::vector<std::string> ends = split(s, '-');
  if (ends.size() > 2) fail(where, "bad slot range " + quoted(s));
  auto one = [&](const std::string& t) {
    unsigned v = 0;
    if (table.fam == family::group) {
      if (t.size() != 2 || t[0] != '/' || t[1] < '0' || t[1] > '7')
        fail(where, "a group slot is /0 to /7, not " + quoted(t));
      return static_cast<unsigned>(t[1] - '0');
    }
    if (!parse_hex_byte(t, &v)) fail(where, "bad opcode " + quoted(t));
    return v;
  };
  *lo = one(ends[0]);
  *hi = ends.size() == 2 ? one(ends[1]) : *lo;
  if (*hi < *lo) fail(where, "slot range runs backwards");
}

void add_line(parsed_table& t, const std::string& body,
              const std::string& where) {
  const size_t semi = body.find(';');
  const std::string head = body.substr(0, semi);
  const std::string flags_text =
      semi == std::string::npos ? "" : body.substr(semi + 1);
  const std::vector<std::string> w = words(head);
  if (w.size() < 2) fail(where, "an entry needs a slot and a mnemonic");
  if (w.size() > 3) fail(where, "operands are one comma-separated word");
  unsigned lo = 0, hi = 0;
  parse_slots(w[0], t.id, where, &lo, &hi);
  const line_flags f = parse_flags(flags_text, t.id, where);
  const bool evex_map4 = t.id.fam == family::vex_map && t.id.number == 4;
  const u32 ops = w.size() == 3 ? operand_bits(w[2], evex_map4, where) : 0;
  const u32 bits = f.bits | ops;
  const bool has_imm = (bits & (ATTR_IMM_MASK | attr_imm8_second)) != 0;
  for (unsigned slot = lo; slot <= hi; ++slot) {
    slot_state& s = t.slots[slot];
    if (s.used && s.has_imm && has_imm &&
        (s.bits & (ATTR_IMM_MASK | attr_imm8_second)) !=
            (bits & (ATTR_IMM_MASK | attr_imm8_second)))
      fail(where, "immediate differs from the slot's earlier line (" +
                      s.first_line + ")");
    if (!s.used) s.first_line = where;
    s.used = true;
    s.bits |= bits;
    s.has_imm = s.has_imm || has_imm;
    s.any_vex = s.any_vex || f.enc != encoding::legacy;
    s.all_vex_only = s.all_vex_only && (f.enc == encoding::vex_only ||
                                        f.enc == encoding::evex_only);
    s.all_evex_only = s.all_evex_only && f.enc == encoding::evex_only;
  }
}

u32 slot_value(const slot_state& s) {
  if (!s.used) return 0;
  u32 v = s.bits;
  if (s.any_vex) v |= attr_vex_allowed;
  // EVEX only, or VEX/EVEX only (some line has a VEX form).
  if (s.any_vex && s.all_evex_only)
    v |= attr_evex_required;
  else if (s.any_vex && s.all_vex_only)
    v |= attr_vex_required;
  return v;
}

// Checks on the finished tables that keep the decoder's walks bounded.
void check_tables(const std::vector<attr_table>& tables,
                  const std::string& origin) {
  std::set<unsigned> groups_used;
  std::set<unsigned> groups_with_tables;
  for (const attr_table& t : tables) {
    if (t.id.fam == family::group) groups_with_tables.insert(t.id.number);
    for (size_t i = 0; i < t.entries.size(); ++i) {
      const u32 a = t.entries[i];
      char where[128];
      std::snprintf(where, sizeof(where), "%s: %s[0x%02zx]", origin.c_str(),
                    t.name.c_str(), i);
      if (a & ATTR_RESERVED_MASK)
        throw map_error(std::string(where) + ": reserved bits");
      if (attr_group_id(a)) groups_used.insert(attr_group_id(a));
      if (attr_escape_id(a) && (a & ~ATTR_ESCAPE_MASK))
        throw map_error(std::string(where) +
                        ": an escape carries nothing else");
      if ((a & attr_mem_offset) && attr_imm_kind(a))
        throw map_error(std::string(where) +
                        ": a memory offset and an immediate");
    }
  }
  for (unsigned g : groups_with_tables)
    if (!groups_used.count(g))
      throw map_error(origin + ": group " + std::to_string(g) +
                      " has tables but no opcode names it");
}

}  // namespace

std::vector<attr_table> build_tables(const std::string& text,
                                     const std::string& origin) {
  std::map<table_id, parsed_table> parsed;
  parsed_table* current = nullptr;
  std::istringstream in(text);
  std::string raw;
  int line_no = 0;
  while (std::getline(in, raw)) {
    ++line_no;
    const std::string where = origin + ":" + std::to_string(line_no);
    std::string line = raw.substr(0, raw.find('#'));
    if (words(line).empty()) continue;
    const size_t open = line.find('[');
    if (open != std::string::npos) {
      const size_t close = line.find(']');
      if (close == std::string::npos || close < open ||
          !words(line.substr(close + 1)).empty())
        fail(where, "a section line is [name]");
      const table_id id =
          parse_section(line.substr(open + 1, close - open - 1), where);
      if (parsed.count(id))
        fail(where, "section repeated (first at line " +
                        std::to_string(parsed[id].line) + ")");
      parsed_table t;
      t.id = id;
      t.line = line_no;
      t.slots.resize(id.fam == family::group ? INAT_GROUP_TABLE_SIZE
                                             : INAT_OPCODE_TABLE_SIZE);
      current = &(parsed[id] = std::move(t));
      continue;
    }
    if (!current) fail(where, "an entry before the first section");
    add_line(*current, line, where);
  }
  if (!parsed.count(table_id{family::onebyte, 0, 0}))
    fail(origin, "no [onebyte] section");

  std::vector<attr_table> tables;
  for (auto& [id, t] : parsed) {
    if (id.prefix != 0 && !parsed.count(table_id{id.fam, id.number, 0}) &&
        id.fam != family::vex_map)
      fail(origin + ":" + std::to_string(t.line),
           "a variant table without its base table");
    attr_table out;
    out.id = id;
    out.name = table_name(id);
    for (const slot_state& s : t.slots) out.entries.push_back(slot_value(s));
    tables.push_back(std::move(out));
  }
  // A base entry whose instruction changes with a mandatory prefix points
  // the lookups at the variant tables.
  for (attr_table& base : tables) {
    if (base.id.prefix != 0 || base.id.fam == family::onebyte ||
        base.id.fam == family::xop_map)
      continue;
    for (const attr_table& v : tables) {
      if (v.id.fam != base.id.fam || v.id.number != base.id.number ||
          v.id.prefix == 0)
        continue;
      for (size_t i = 0; i < v.entries.size(); ++i)
        if (parsed[v.id].slots[i].used) {
          if (attr_escape_id(base.entries[i]) || attr_group_id(base.entries[i]))
            fail(origin, base.name + ": an escape or group entry with " +
                             "prefix variants");
          base.entries[i] |= attr_prefix_variants;
        }
    }
  }
  check_tables(tables, origin);
  return tables;
}

std::string emit_source(const std::vector<attr_table>& tables,
                        const std::string& origin) {
  std::ostringstream o;
  o << "// Generated by inat_gen from " << origin << ". Do not edit.\n"
    << "#include \"inat.h\"\n\n";
  auto emit_table = [&](const attr_table& t, bool external) {
    o << (external ? "" : "static ") << "constinit const insn_attr_t " << t.name
      << "[" << t.entries.size() << "] = {\n";
    for (size_t i = 0; i < t.entries.size(); i += 8) {
      o << "   ";
      for (size_t j = i; j < i + 8 && j < t.entries.size(); ++j) {
        char buf[16];
        std::snprintf(buf, sizeof(buf), " 0x%08x,", t.entries[j]);
        o << buf;
      }
      char idx[32];
      std::snprintf(idx, sizeof(idx), "  // %02zx\n", i);
      o << idx;
    }
    o << "};\n\n";
  };
  for (const attr_table& t : tables) emit_table(t, t.id.fam == family::onebyte);

  o << "void insn_attr_tables_fill() {\n";
  for (const attr_table& t : tables) {
    switch (t.id.fam) {
      case family::onebyte:
        break;
      case family::escape:
        o << "  opcode_attr_escape_index[" << t.id.number << "][" << t.id.prefix
          << "] = " << t.name << ";\n";
        o << "  opcode_attr_vex_index[" << t.id.number << "][" << t.id.prefix
          << "] = " << t.name << ";\n";
        break;
      case family::vex_map:
        o << "  opcode_attr_vex_index[" << t.id.number << "][" << t.id.prefix
          << "] = " << t.name << ";\n";
        break;
      case family::xop_map:
        o << "  opcode_attr_xop_index[" << t.id.number - INAT_XOP_MAP_FIRST
          << "] = " << t.name << ";\n";
        break;
      case family::group:
        o << "  opcode_attr_group_index[" << t.id.number << "][" << t.id.prefix
          << "] = " << t.name << ";\n";
        break;
    }
  }
  o << "}\n";
  return o.str();
}

}  // namespace inat_gen
