// The text opcode map and the attribute tables derived from it.
//
// The map is a list of sections, each one table, and entry lines under them:
//
//   [onebyte]            the one-byte map
//   [0f] [0f38] [0f3a]   escape maps, base table (no mandatory prefix)
//   [0f 66] ...          their variant tables for the last prefix 66, f3, f2
//   [map4] [map4 66] ... VEX/EVEX maps 4-7: pp 00, and pp 01 (66), 10, 11
//   [xop8] ...           XOP maps 8-10
//   [group 4] [group 10 f2]
//                        ModRM.reg tables of a group, base and variants
//
//   SLOT[-SLOT] MNEMONIC [OPERANDS] [; FLAGS]
//
// SLOT is a hexadecimal opcode byte, or /0 to /7 in a group section.
// OPERANDS are the manuals' codes, comma-separated (Eb,Gv,Ib...); FLAGS:
// d64 f64 (64-bit operand in 64-bit mode), i64 (invalid in 64-bit mode),
// v (a VEX/EVEX/XOP form exists besides the legacy one), vo (VEX/EVEX form
// only), eo (EVEX form only), norex2 (no REX2 prefix), grp=N, esc=N,
// prefix=N. Several lines may describe one slot; their attributes merge.
// Everything after '#' is a comment.
#pragma once

#include <array>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "hw/types.h"

namespace inat_gen {

struct map_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The table families of the index.
enum class family { onebyte, escape, vex_map, xop_map, group };

struct table_id {
  family fam;
  unsigned number;  // escape 1-3, VEX map 4-7, XOP map 8-10, group 1-31
  unsigned prefix;  // last-prefix number / pp: 0 base, 1 66, 2 F3, 3 F2
  auto operator<=>(const table_id&) const = default;
};

struct attr_table {
  table_id id;
  std::vector<u32> entries;  // 256, or 8 for a group
  std::string name;          // C identifier in the generated source
};

// Parses the map text; `origin` names it in messages ("file:line: ...").
// Throws map_error on any fault.
std::vector<attr_table> build_tables(const std::string& text,
                                     const std::string& origin);

// The generated C++ source: the tables and insn_attr_tables_fill().
std::string emit_source(const std::vector<attr_table>& tables,
                        const std::string& origin);

}  // namespace inat_gen
