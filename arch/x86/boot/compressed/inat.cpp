// Lookups into the opcode attribute tables. The tables and
// insn_attr_tables_fill() are generated (inat_tables.cpp in the build tree).
#include "inat.h"

const insn_attr_t* opcode_attr_escape_index[INAT_ESCAPE_COUNT]
                                           [INAT_LAST_PREFIX_COUNT];
const insn_attr_t* opcode_attr_group_index[INAT_GROUP_COUNT]
                                          [INAT_LAST_PREFIX_COUNT];
const insn_attr_t* opcode_attr_vex_index[INAT_VEX_MAP_COUNT]
                                        [INAT_LAST_PREFIX_COUNT];
const insn_attr_t* opcode_attr_xop_index[INAT_XOP_MAP_COUNT];

namespace {

// Variant tables exist only for the last-prefix numbers 1 to 3; any other
// number (none, or a caller's out-of-range value) picks no variant.
bool is_variant_prefix(int last_prefix) {
  return last_prefix >= static_cast<int>(PREFIX_OPSIZE) &&
         last_prefix <= static_cast<int>(PREFIX_REPNE);
}

}  // namespace

insn_attr_t inat_get_opcode_attribute(insn_byte_t opcode) {
  return opcode_attr_primary[opcode];
}

int inat_get_last_prefix_id(insn_byte_t prefix) {
  const int kind =
      static_cast<int>(attr_prefix_id(opcode_attr_primary[prefix]));
  return is_variant_prefix(kind) ? kind : 0;
}

insn_attr_t inat_get_escape_attribute(insn_byte_t opcode, int last_prefix,
                                      insn_attr_t escape_attr) {
  const unsigned e = attr_escape_id(escape_attr);
  const insn_attr_t* base = opcode_attr_escape_index[e][0];
  if (!base) return 0;
  const insn_attr_t a = base[opcode];
  if (!(a & attr_prefix_variants) || !is_variant_prefix(last_prefix)) return a;
  const insn_attr_t* variant = opcode_attr_escape_index[e][last_prefix];
  return variant ? variant[opcode] : 0;
}

insn_attr_t inat_get_group_attribute(insn_byte_t modrm, int last_prefix,
                                     insn_attr_t group_attr) {
  const unsigned g = attr_group_id(group_attr);
  const insn_attr_t common = group_attr & ~ATTR_GROUP_MASK;
  const insn_attr_t* base = opcode_attr_group_index[g][0];
  if (!base) return common;
  const unsigned reg = (modrm >> 3) & 7;
  const insn_attr_t a = base[reg];
  if (!(a & attr_prefix_variants) || !is_variant_prefix(last_prefix))
    return common | a;
  const insn_attr_t* variant = opcode_attr_group_index[g][last_prefix];
  return variant ? (common | variant[reg]) : common;
}

insn_attr_t inat_get_avx_attribute(insn_byte_t opcode, insn_byte_t vex_map,
                                   insn_byte_t vex_pp) {
  if (vex_map >= INAT_VEX_MAP_COUNT || vex_pp >= INAT_LAST_PREFIX_COUNT)
    return 0;
  const insn_attr_t* base = opcode_attr_vex_index[vex_map][0];
  if (!base) return 0;
  const insn_attr_t a = base[opcode];
  // The pp table is consulted whenever pp is not 0, whatever the base entry
  // says about prefix variants; a group is resolved later, by ModRM.
  if (attr_group_id(a) != 0 || vex_pp == 0) return a;
  const insn_attr_t* variant = opcode_attr_vex_index[vex_map][vex_pp];
  return variant ? variant[opcode] : 0;
}

insn_attr_t inat_get_xop_attribute(insn_byte_t opcode, insn_byte_t map_select) {
  if (map_select < INAT_XOP_MAP_FIRST ||
      map_select >= INAT_XOP_MAP_FIRST + INAT_XOP_MAP_COUNT)
    return 0;
  const insn_attr_t* table =
      opcode_attr_xop_index[map_select - INAT_XOP_MAP_FIRST];
  return table ? table[opcode] : 0;
}
