// Opcode attributes: one 32-bit word per opcode and map that tells the
// instruction decoder what follows an opcode byte (prefix kind, escape into
// another map, group, immediate, ModRM, operand-size rules).
//
// The tables themselves are constant data generated at build time from the
// text opcode map (x86_opcode_map.txt) by tools/inat_gen. The image has no
// relocation records for its own data, so the tables hold no pointers: the
// index arrays below start zeroed and insn_attr_tables_fill() stores the
// tables' run-time addresses into them before the first decode.
#pragma once

#include "hw/types.h"

using insn_attr_t = u32;
using insn_byte_t = u8;
using insn_value_t = s32;

// Field layout of insn_attr_t, from the lowest bit.
inline constexpr unsigned ATTR_PREFIX_SHIFT = 0;  // 5 bits: prefix kind
inline constexpr unsigned ATTR_PREFIX_BITS = 5;
inline constexpr unsigned ATTR_ESCAPE_SHIFT = 5;  // 2 bits: escape number
inline constexpr unsigned ATTR_ESCAPE_BITS = 2;
inline constexpr unsigned ATTR_GROUP_SHIFT = 7;  // 5 bits: group number
inline constexpr unsigned ATTR_GROUP_BITS = 5;
inline constexpr unsigned ATTR_IMM_SHIFT = 12;  // 3 bits: immediate kind
inline constexpr unsigned ATTR_IMM_BITS = 3;

constexpr insn_attr_t attr_field_mask(unsigned shift, unsigned bits) {
  return ((1u << bits) - 1) << shift;
}

inline constexpr insn_attr_t ATTR_PREFIX_MASK =
    attr_field_mask(ATTR_PREFIX_SHIFT, ATTR_PREFIX_BITS);
inline constexpr insn_attr_t ATTR_ESCAPE_MASK =
    attr_field_mask(ATTR_ESCAPE_SHIFT, ATTR_ESCAPE_BITS);
inline constexpr insn_attr_t ATTR_GROUP_MASK =
    attr_field_mask(ATTR_GROUP_SHIFT, ATTR_GROUP_BITS);
inline constexpr insn_attr_t ATTR_IMM_MASK =
    attr_field_mask(ATTR_IMM_SHIFT, ATTR_IMM_BITS);

// One-bit properties.
enum insn_attr_flag : insn_attr_t {
  attr_modrm = 1u << 15,
  attr_opsize64 = 1u << 16,
  attr_imm8_second = 1u << 17,
  attr_mem_offset = 1u << 18,
  attr_prefix_variants = 1u << 19,
  attr_vex_allowed = 1u << 20,
  attr_vex_required = 1u << 21,
  attr_evex_required = 1u << 22,
  attr_rex2_invalid = 1u << 23,
  attr_pp_opsize = 1u << 25,
  attr_not_in_64bit = 1u << 26,
};

// Bits no entry may set: 24 and 27-31.
inline constexpr insn_attr_t ATTR_RESERVED_MASK = (1u << 24) | 0xf8000000u;

constexpr unsigned attr_prefix_id(insn_attr_t a) {
  return (a & ATTR_PREFIX_MASK) >> ATTR_PREFIX_SHIFT;
}
constexpr unsigned attr_escape_id(insn_attr_t a) {
  return (a & ATTR_ESCAPE_MASK) >> ATTR_ESCAPE_SHIFT;
}
constexpr unsigned attr_group_id(insn_attr_t a) {
  return (a & ATTR_GROUP_MASK) >> ATTR_GROUP_SHIFT;
}
constexpr unsigned attr_imm_kind(insn_attr_t a) {
  return (a & ATTR_IMM_MASK) >> ATTR_IMM_SHIFT;
}

constexpr insn_attr_t attr_make_prefix(unsigned kind) {
  return (kind << ATTR_PREFIX_SHIFT) & ATTR_PREFIX_MASK;
}
constexpr insn_attr_t attr_make_escape(unsigned escape) {
  return (escape << ATTR_ESCAPE_SHIFT) & ATTR_ESCAPE_MASK;
}
constexpr insn_attr_t attr_make_group(unsigned group) {
  return (group << ATTR_GROUP_SHIFT) & ATTR_GROUP_MASK;
}
constexpr insn_attr_t attr_make_imm(unsigned kind) {
  return (kind << ATTR_IMM_SHIFT) & ATTR_IMM_MASK;
}

// Prefix kinds (attr_prefix_id). 1-11 are the legacy prefixes; 1-3 double
// as the last-prefix number that picks a variant table (and match the pp
// field of VEX, EVEX and XOP prefixes).
enum insn_prefix_kind : unsigned {
  PREFIX_NONE = 0,
  PREFIX_OPSIZE = 1,     // 66
  PREFIX_REPE = 2,       // F3
  PREFIX_REPNE = 3,      // F2
  PREFIX_LOCK = 4,       // F0
  PREFIX_CS = 5,         // 2E
  PREFIX_DS = 6,         // 3E
  PREFIX_ES = 7,         // 26
  PREFIX_FS = 8,         // 64
  PREFIX_GS = 9,         // 65
  PREFIX_SS = 10,        // 36
  PREFIX_ADDRSIZE = 11,  // 67
  PREFIX_REX = 12,       // 40-4F in 64-bit mode
  PREFIX_VEX2 = 13,      // C5
  PREFIX_VEX3 = 14,      // C4
  PREFIX_EVEX = 15,      // 62
  PREFIX_REX2 = 16,      // D5 in 64-bit mode
  PREFIX_XOP = 17,       // 8F
};
inline constexpr unsigned PREFIX_LEGACY_LAST = PREFIX_ADDRSIZE;

// Immediate kinds (attr_imm_kind), by the manuals' operand types.
enum insn_imm_kind : unsigned {
  IMM_NONE = 0,
  IMM_BYTE = 1,     // Ib
  IMM_WORD = 2,     // Iw
  IMM_DWORD = 3,    // Id
  IMM_QWORD = 4,    // Iq
  IMM_FAR_PTR = 5,  // Ap: offset of operand size, then a 2-byte selector
  IMM_Z = 6,        // Iz: 2 bytes at 16-bit operand size, else 4
  IMM_V = 7,        // Iv: the operand size, 2, 4 or 8 bytes
};

// Table shapes.
inline constexpr unsigned INAT_OPCODE_TABLE_SIZE = 256;
inline constexpr unsigned INAT_GROUP_TABLE_SIZE = 8;
inline constexpr unsigned INAT_ESCAPE_COUNT = 4;  // 0 (none), 0F, 0F 38, 0F 3A
inline constexpr unsigned INAT_LAST_PREFIX_COUNT = 4;  // none, 66, F3, F2
inline constexpr unsigned INAT_GROUP_COUNT = 32;
inline constexpr unsigned INAT_VEX_MAP_COUNT = 32;
inline constexpr unsigned INAT_XOP_MAP_FIRST = 8;
inline constexpr unsigned INAT_XOP_MAP_COUNT = 24;  // maps 8 to 31

// The one-byte map, indexed by the opcode byte.
extern const insn_attr_t opcode_attr_primary[INAT_OPCODE_TABLE_SIZE];

// Index arrays: zero in the image, filled by insn_attr_tables_fill(). A null
// slot means no table.
extern const insn_attr_t* opcode_attr_escape_index[INAT_ESCAPE_COUNT]
                                                  [INAT_LAST_PREFIX_COUNT];
extern const insn_attr_t* opcode_attr_group_index[INAT_GROUP_COUNT]
                                                 [INAT_LAST_PREFIX_COUNT];
extern const insn_attr_t* opcode_attr_vex_index[INAT_VEX_MAP_COUNT]
                                               [INAT_LAST_PREFIX_COUNT];
extern const insn_attr_t* opcode_attr_xop_index[INAT_XOP_MAP_COUNT];

// Stores the tables' addresses into the index arrays (always the same
// values, so it may run more than once). Must run before the first decode.
void insn_attr_tables_fill();

insn_attr_t inat_get_opcode_attribute(insn_byte_t opcode);
// The prefix kind of the byte when it is 66, F3 or F2 (1, 2, 3), else 0.
int inat_get_last_prefix_id(insn_byte_t prefix);
insn_attr_t inat_get_escape_attribute(insn_byte_t opcode, int last_prefix,
                                      insn_attr_t escape_attr);
insn_attr_t inat_get_group_attribute(insn_byte_t modrm, int last_prefix,
                                     insn_attr_t group_attr);
insn_attr_t inat_get_avx_attribute(insn_byte_t opcode, insn_byte_t vex_map,
                                   insn_byte_t vex_pp);
insn_attr_t inat_get_xop_attribute(insn_byte_t opcode, insn_byte_t map_select);
