/*
 * Walks the bytes of one x86 instruction from left to right through a single cursor, next_byte,
 * and records each part in the insn record. Each step first makes sure the step before it has run,
 * so a call to insn_get_length pulls in the whole chain from the prefixes to the immediate. Later
 * steps depend on what earlier ones leave in the record: opnd_bytes and addr_bytes, set by
 * prefixes and attributes, decide how wide immediates and displacements are, and attr decides
 * which parts exist. Bytes are checked against end_kaddr before they are read, and a shortfall
 * ends the step with INSN_ENODATA.
 */
#include "insn.h"

// UD2 followed by "xen" and by "kvm": tried in this order.
const insn_byte_t emulate_prefix_patterns[2][INSN_EMULATE_PREFIX_LEN] = {
    {0x0f, 0x0b, 0x78, 0x65, 0x6e},
    {0x0f, 0x0b, 0x6b, 0x76, 0x6d},
};

namespace {

constexpr insn_byte_t XOP_FIRST_BYTE = 0x8f;
constexpr insn_byte_t PREFIX_OPSIZE_BYTE = 0x66;
constexpr insn_byte_t PREFIX_ADDRSIZE_BYTE = 0x67;
constexpr insn_byte_t REX_W = 0x08;
constexpr insn_byte_t REX2_W = 0x08;
// Set in a REX2 payload, this bit puts the opcode in the 0F map without a 0F byte in the
// instruction.
constexpr insn_byte_t REX2_M0 = 0x80;
constexpr insn_byte_t VEX_W = 0x80;  // in the third byte of VEX3, EVEX, XOP

// Bytes still readable from next_byte.
long remaining(const insn* in) { return in->end_kaddr - in->next_byte; }

// The byte k places past next_byte, when it may be read.
bool peek(const insn* in, int k, insn_byte_t* out) {
  // k counts from zero, so k = 0 needs one byte left and k = 3 needs four. On false, *out is left
  // unset.
  if (remaining(in) <= k) return false;
  *out = in->next_byte[k];
  return true;
}

void skip(insn* in, int n) { in->next_byte += n; }

// Prefixes are classified by the same primary opcode table that describes ordinary opcodes; no
// separate prefix list exists here.
unsigned prefix_kind(insn_byte_t b) {
  return attr_prefix_id(opcode_attr_primary[b]);
}

// Relies on the legacy prefix kinds being numbered without a gap from PREFIX_OPSIZE to
// PREFIX_LEGACY_LAST, with REX, REX2 and the VEX family outside that range.
bool is_legacy_prefix(insn_byte_t b) {
  const unsigned kind = prefix_kind(b);
  return kind >= PREFIX_OPSIZE && kind <= PREFIX_LEGACY_LAST;
}

// The first byte of such a prefix is nonzero, so a zero value means that take_vex found none or
// took the bytes for an ordinary opcode.
bool has_vex(const insn* in) { return in->vex_prefix.value != 0; }

// The decoder's view of a VEX, EVEX or XOP prefix.
unsigned vex_kind(const insn* in) {
  return prefix_kind(in->vex_prefix.bytes[0]);
}

// The two pp bits stand in for a 66, F3 or F2 prefix and use the same numbering as
// last_prefix_number, so either result can be passed to the attribute lookups.
unsigned vex_pp(const insn* in) {
  // For VEX2, bytes[2] is byte 1 less its top bit: pp sits in the same place.
  return in->vex_prefix.bytes[2] & 3;
}

// The two-byte form has no W bit, so it counts as W = 0.
bool vex_w(const insn* in) {
  if (vex_kind(in) == PREFIX_VEX2) return false;
  return (in->vex_prefix.bytes[2] & VEX_W) != 0;
}

int last_prefix_number(const insn* in) {
  return inat_get_last_prefix_id(in->prefixes.bytes[3]);
}

// Reads n little-endian bytes (1, 2 or 4) sign-extended to 32 bits, or zero
// extended when asked; false when they run past the end.
bool take_value(insn* in, int n, bool zero_extend, insn_value_t* out) {
  // The length is checked before anything is read, so a failed call moves neither the cursor nor
  // *out.
  if (remaining(in) < n) return false;
  const insn_byte_t* p = in->next_byte;
  u32 v = 0;
  // Starts at the highest address because the most significant byte comes last: 34 12 gives 0x12,
  // then 0x1234.
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  if (!zero_extend) {
    // The narrowing cast makes the top bit of the value the sign: the single byte FE becomes
    // 0xfffffffe, that is -2. Four-byte values already fill the field and need no extension.
    if (n == 1) v = static_cast<u32>(static_cast<s32>(static_cast<s8>(v)));
    if (n == 2) v = static_cast<u32>(static_cast<s32>(static_cast<s16>(v)));
  }
  *out = static_cast<insn_value_t>(v);
  skip(in, n);
  return true;
}

// Fills value and nbytes but leaves got alone; the calling step sets that once all of its part has
// been read.
bool take_field(insn* in, insn_field* f, int n, bool zero_extend = false) {
  if (!take_value(in, n, zero_extend, &f->value)) return false;
  f->nbytes = static_cast<u8>(n);
  return true;
}

bool matches_emulate_prefix(const insn* in, const insn_byte_t* pattern) {
  if (remaining(in) < INSN_EMULATE_PREFIX_LEN) return false;
  for (int i = 0; i < INSN_EMULATE_PREFIX_LEN; ++i)
    if (in->next_byte[i] != pattern[i]) return false;
  return true;
}

// Has to run ahead of the legacy prefixes: left in place, the 0F 0B would be decoded as a UD2
// opcode. The five bytes still count towards the instruction length and the 15-byte limit, which
// leaves ten for the rest.
void skip_emulate_prefix(insn* in) {
  for (const auto& pattern : emulate_prefix_patterns) {
    if (matches_emulate_prefix(in, pattern)) {
      skip(in, INSN_EMULATE_PREFIX_LEN);
      in->emulate_prefix_size = INSN_EMULATE_PREFIX_LEN;
      return;
    }
  }
}

bool prefix_stored(const insn* in, insn_byte_t b) {
  for (insn_byte_t stored : in->prefixes.bytes)
    if (stored == b) return true;
  return false;
}

// Legacy prefixes up to the first other byte (or a fifth distinct prefix,
// left for the opcode step); *last is the last prefix taken (0: none).
int take_legacy_prefixes(insn* in, insn_byte_t* last) {
  // Sizes are switched by XOR: 4 ^ 6 = 2 for operands and for 32-bit mode addresses, 8 ^ 12 = 4
  // for 64-bit mode addresses. This happens just for a prefix not stored before, so 66 66 gives 2
  // and does not flip back to 4. A repeated prefix is still counted in nbytes and still becomes
  // the last one.
  insn_field& p = in->prefixes;
  insn_byte_t b;
  if (!peek(in, 0, &b)) return INSN_ENODATA;
  int stored = 0;
  while (stored < 4 && p.bytes[stored]) ++stored;
  while (is_legacy_prefix(b)) {
    if (!prefix_stored(in, b)) {
      if (stored == 4) break;
      p.bytes[stored++] = b;
      if (b == PREFIX_ADDRSIZE_BYTE) in->addr_bytes ^= in->x86_64 ? 12 : 6;
      if (b == PREFIX_OPSIZE_BYTE) in->opnd_bytes ^= 6;
    }
    ++p.nbytes;
    skip(in, 1);
    *last = b;
    if (!peek(in, 0, &b)) return INSN_ENODATA;
  }
  return 0;
}

// bytes[3] takes the last prefix; when it held a fourth distinct prefix,
// that one moves into the places the last prefix had.
void store_last_prefix(insn* in, insn_byte_t last) {
  // For 66 67 F0 F2 66 the stored bytes are 66 67 F0 F2 and the last prefix is 66. F2 moves to
  // bytes[0] and 66 goes to bytes[3], giving F2 67 F0 66 with no prefix lost. With fewer than four
  // distinct prefixes the last one appears twice: 66 F2 is stored as 66 F2 00 F2.
  insn_byte_t* bytes = in->prefixes.bytes;
  if (!last || last == bytes[3]) return;
  if (bytes[3]) {
    for (int i = 0; i < 3; ++i)
      if (bytes[i] == last) bytes[i] = bytes[3];
  }
  bytes[3] = last;
}

enum class rex_result { none, taken, failed };

// 64-bit mode: a REX or REX2 prefix right after the legacy prefixes.
rex_result take_rex(insn* in) {
  insn_byte_t b;
  if (!peek(in, 0, &b)) return rex_result::failed;
  const unsigned kind = prefix_kind(b);
  if (kind == PREFIX_REX) {
    in->rex_prefix.value = b;
    in->rex_prefix.nbytes = 1;
    skip(in, 1);
    // Runs after the legacy prefixes, so W overrides the 2 that an earlier 66 had chosen.
    if (b & REX_W) in->opnd_bytes = 8;
    in->rex_prefix.got = 1;
    // An opcode must still follow; a REX as the final readable byte is a shortage of data, not an
    // instruction.
    if (!peek(in, 0, &b)) return rex_result::failed;
    return rex_result::taken;
  }
  if (kind == PREFIX_REX2) {
    insn_byte_t payload;
    if (!peek(in, 1, &payload)) return rex_result::failed;
    in->rex_prefix.bytes[0] = b;
    in->rex_prefix.bytes[1] = payload;
    in->rex_prefix.nbytes = 2;
    skip(in, 2);
    if (payload & REX2_W) in->opnd_bytes = 8;
    in->rex_prefix.got = 1;
    return rex_result::taken;
  }
  return rex_result::none;
}

// A VEX, EVEX or XOP prefix, when the bytes form one.
int take_vex(insn* in) {
  insn_field& v = in->vex_prefix;
  insn_byte_t b0, b1, b2, b3;
  if (!peek(in, 0, &b0)) return INSN_ENODATA;
  const unsigned kind = prefix_kind(b0);
  switch (kind) {
    case PREFIX_VEX2:
    case PREFIX_VEX3:
    case PREFIX_EVEX:
      if (!peek(in, 1, &b1)) return INSN_ENODATA;
      // Outside 64-bit mode these bytes are LDS, LES and BOUND unless the
      // next byte's mod field is 11.
      if (!in->x86_64 && (b1 & 0xc0) != 0xc0) return 0;
      // Storing the first byte is what makes has_vex true, so it must come after the test that
      // rules out LDS, LES and BOUND.
      v.bytes[0] = b0;
      v.bytes[1] = b1;
      if (kind == PREFIX_VEX2) {
        // Bit 7 of this byte is not W in the two-byte form, so it is cleared before the byte goes
        // where W is looked for. C5 F8 is stored as C5 F8 78, with nbytes 2 although three bytes
        // of the field are filled.
        v.bytes[2] = b1 & 0x7f;
        v.nbytes = 2;
        skip(in, 2);
        return 0;
      }
      if (!peek(in, 2, &b2)) return INSN_ENODATA;
      v.bytes[2] = b2;
      if (kind == PREFIX_VEX3) {
        v.nbytes = 3;
        skip(in, 3);
      } else {
        if (!peek(in, 3, &b3)) return INSN_ENODATA;
        v.bytes[3] = b3;
        v.nbytes = 4;
        skip(in, 4);
      }
      if (in->x86_64 && (b2 & VEX_W)) in->opnd_bytes = 8;
      return 0;
    case PREFIX_XOP:
      if (!peek(in, 1, &b1)) return INSN_ENODATA;
      // POP with ModRM.reg 0, and outside 64-bit mode POP with any ModRM
      // whose mod field is not 11.
      if ((b1 & 0x38) == 0) return 0;
      if (!in->x86_64 && (b1 & 0xc0) != 0xc0) return 0;
      v.bytes[0] = b0;
      v.bytes[1] = b1;
      if (!peek(in, 2, &b2)) return INSN_ENODATA;
      v.bytes[2] = b2;
      v.nbytes = 3;
      skip(in, 3);
      if (in->x86_64 && (b2 & VEX_W)) in->opnd_bytes = 8;
      return 0;
    default:
      return 0;
  }
}

// The opcode under a VEX, EVEX or XOP prefix: one byte, looked up in the
// prefix's map.
int vex_opcode_attr(insn* in, insn_byte_t op) {
  const insn_byte_t* v = in->vex_prefix.bytes;
  const unsigned kind = vex_kind(in);
  insn_attr_t a;
  if (v[0] == XOP_FIRST_BYTE) {
    a = inat_get_xop_attribute(op, v[1] & 0x1f);
    if (!(a & attr_vex_allowed)) {
      in->attr = 0;
      return INSN_EINVAL;
    }
  } else {
    // The two-byte form carries no map number and implies map 1, the 0F map. For C4 E1 F9 the map
    // is E1 & 1F = 1, pp is 1 and W is set.
    unsigned map = 1;
    if (kind == PREFIX_VEX3) map = v[1] & 0x1f;
    if (kind == PREFIX_EVEX) map = v[1] & 0x07;
    a = inat_get_avx_attribute(op, static_cast<insn_byte_t>(map),
                               static_cast<insn_byte_t>(vex_pp(in)));
  }
  in->attr = a;
  // Without W, a pp of 66 narrows the operand size to 2, but just for opcodes whose attributes ask
  // for it.
  if ((a & attr_pp_opsize) && vex_pp(in) == PREFIX_OPSIZE && !vex_w(in))
    in->opnd_bytes = 2;
  if ((a & attr_evex_required) && kind != PREFIX_EVEX) {
    in->attr = 0;
    return INSN_EINVAL;
  }
  // An opcode that belongs to a group is let through even without attr_vex_allowed, because the
  // answer depends on ModRM; insn_get_modrm tests the flag again after the group lookup.
  if (!(a & attr_vex_allowed) && attr_group_id(a) == 0) {
    in->attr = 0;
    return INSN_EINVAL;
  }
  return 0;
}

// Runs the step before this one unless it has run: 0 or its error.
int run_before(insn* in, const insn_field& done, int (*step)(insn*)) {
  return done.got ? 0 : step(in);
}

}  // namespace

void insn_init(insn* in, const void* kaddr, int buf_len, int x86_64) {
  // Padding included, so that records compare whole.
  __builtin_memset(in, 0, sizeof(*in));
  // A negative length allows no byte at all (and keeps end_kaddr inside
  // the caller's buffer).
  if (buf_len < 0) buf_len = 0;
  // The cap turns an overlong run of prefixes into INSN_ENODATA even when the caller's buffer goes
  // on.
  if (buf_len > INSN_BYTES_LIMIT) buf_len = INSN_BYTES_LIMIT;
  in->kaddr = static_cast<const insn_byte_t*>(kaddr);
  in->next_byte = in->kaddr;
  in->end_kaddr = in->kaddr + buf_len;
  in->x86_64 = x86_64 ? 1 : 0;
  // Defaults before any prefix: 32-bit operands in both modes, and addresses of the mode's own
  // width.
  in->opnd_bytes = 4;
  in->addr_bytes = in->x86_64 ? 8 : 4;
}

int insn_get_prefixes(insn* in) {
  if (in->prefixes.got) return 0;
  skip_emulate_prefix(in);
  insn_byte_t last = 0;
  const int err = take_legacy_prefixes(in, &last);
  if (err) return err;
  store_last_prefix(in, last);
  if (in->x86_64) {
    const rex_result rex = take_rex(in);
    if (rex == rex_result::failed) return INSN_ENODATA;
    if (rex == rex_result::taken) {
      // A REX or REX2 rules out a VEX, EVEX or XOP prefix after it, so that part is marked done
      // and stays absent.
      in->vex_prefix.got = 1;
      in->prefixes.got = 1;
      return 0;
    }
  }
  in->rex_prefix.got = 1;
  const int vex_err = take_vex(in);
  if (vex_err) return vex_err;
  in->vex_prefix.got = 1;
  in->prefixes.got = 1;
  return 0;
}

int insn_get_opcode(insn* in) {
  insn_field& opcode = in->opcode;
  if (opcode.got) return 0;
  // The prefix step has no other error than this one, so its result need not be passed on.
  if (run_before(in, in->prefixes, insn_get_prefixes)) return INSN_ENODATA;
  insn_byte_t op;
  if (!peek(in, 0, &op)) return INSN_ENODATA;
  skip(in, 1);
  opcode.bytes[0] = op;
  opcode.nbytes = 1;

  if (has_vex(in)) {
    const int err = vex_opcode_attr(in, op);
    if (err) return err;
    opcode.got = 1;
    return 0;
  }

  if (in->rex_prefix.nbytes == 2) {
    // The map bit replaces the 0F escape: with payload 80 the byte that follows is looked up in
    // the 0F map, and opcode.nbytes stays 1.
    if (in->rex_prefix.bytes[1] & REX2_M0)
      in->attr = inat_get_escape_attribute(op, last_prefix_number(in),
                                           attr_make_escape(1));
    else
      in->attr = opcode_attr_primary[op];
    opcode.got = 1;
    return 0;
  }

  insn_attr_t a = opcode_attr_primary[op];
  // Reported as decoded, not as an error; attr is reduced to this one flag, from which the caller
  // can tell.
  if (in->x86_64 && (a & attr_not_in_64bit)) {
    in->attr = attr_not_in_64bit;
    opcode.got = 1;
    return 0;
  }
  // The maps chain 0F -> 0F 38 / 0F 3A, so at most three opcode bytes; the
  // bound keeps a faulty table from running past the field.
  while (attr_escape_id(a) != 0 && opcode.nbytes < 3) {
    insn_byte_t next;
    if (!peek(in, 0, &next)) {
      in->attr = a;
      return INSN_ENODATA;
    }
    skip(in, 1);
    opcode.bytes[opcode.nbytes++] = next;
    a = inat_get_escape_attribute(next, last_prefix_number(in), a);
  }
  in->attr = a;
  // These opcodes exist just under a VEX or EVEX prefix, and this point is reached without one.
  if (a & (attr_vex_required | attr_evex_required)) {
    in->attr = 0;
    return INSN_EINVAL;
  }
  opcode.got = 1;
  return 0;
}

int insn_get_modrm(insn* in) {
  insn_field& modrm = in->modrm;
  if (modrm.got) return 0;
  if (const int err = run_before(in, in->opcode, insn_get_opcode)) return err;
  if (in->attr & attr_modrm) {
    insn_byte_t m;
    if (!peek(in, 0, &m)) return INSN_ENODATA;
    skip(in, 1);
    modrm.value = m;
    modrm.nbytes = 1;
    // In a group the reg field of ModRM picks the real instruction, so attr is replaced by the
    // member's attributes before the later steps use it. Under a VEX-type prefix pp takes the
    // place of the last legacy prefix.
    if (attr_group_id(in->attr) != 0) {
      const int lp =
          has_vex(in) ? static_cast<int>(vex_pp(in)) : last_prefix_number(in);
      in->attr = inat_get_group_attribute(m, lp, in->attr);
      if (has_vex(in) && !(in->attr & attr_vex_allowed)) {
        in->attr = 0;
        return INSN_EINVAL;
      }
    }
  }
  // Has to follow the group lookup, which can change this flag, and precede the immediate step,
  // which uses opnd_bytes. It applies to opcodes without ModRM too, and overrides a 2 chosen by a
  // 66 prefix.
  if (in->x86_64 && (in->attr & attr_opsize64)) in->opnd_bytes = 8;
  modrm.got = 1;
  return 0;
}

int insn_get_sib(insn* in) {
  if (in->sib.got) return 0;
  if (const int err = run_before(in, in->modrm, insn_get_modrm)) return err;
  // 16-bit addressing has no SIB byte. Otherwise one follows when r/m is 4 and mod is not 3: ModRM
  // 44 has mod 1 and r/m 4, so it does.
  if (in->modrm.nbytes && in->addr_bytes != 2) {
    const insn_byte_t m = in->modrm.bytes[0];
    if ((m >> 6) != 3 && (m & 7) == 4) {
      insn_byte_t s;
      if (!peek(in, 0, &s)) return INSN_ENODATA;
      skip(in, 1);
      in->sib.value = s;
      in->sib.nbytes = 1;
    }
  }
  in->sib.got = 1;
  return 0;
}

int insn_get_displacement(insn* in) {
  if (in->displacement.got) return 0;
  if (const int err = run_before(in, in->sib, insn_get_sib)) return err;
  if (in->modrm.nbytes) {
    const insn_byte_t m = in->modrm.bytes[0];
    const unsigned mod = m >> 6;
    const unsigned rm = m & 7;
    // 0 stands for no SIB and cannot be mistaken for 5, the base value that calls for a
    // displacement.
    const unsigned base = in->sib.nbytes ? (in->sib.bytes[0] & 7) : 0;
    int size = 0;
    if (mod == 1) {
      size = 1;
    } else if (mod == 3) {
      size = 0;
    } else if (in->addr_bytes == 2) {
      if (mod == 2 || rm == 6) size = 2;
    } else if (mod == 2 || rm == 5 || base == 5) {
      size = 4;
    }
    if (size && !take_field(in, &in->displacement, size)) return INSN_ENODATA;
  }
  in->displacement.got = 1;
  return 0;
}

namespace {

// A memory offset of address size in moffset1 (and moffset2).
int take_mem_offset(insn* in) {
  switch (in->addr_bytes) {
    case 2:
      if (!take_field(in, &in->moffset1, 2)) return INSN_ENODATA;
      break;
    case 4:
      if (!take_field(in, &in->moffset1, 4)) return INSN_ENODATA;
      break;
    case 8:
      // The low half comes first in memory, so the two reads must stay in this order.
      if (!take_field(in, &in->moffset1, 4) ||
          !take_field(in, &in->moffset2, 4))
        return INSN_ENODATA;
      break;
    default:
      return INSN_ENODATA;
  }
  in->moffset2.got = 1;
  return 0;
}

int take_immediates(insn* in) {
  const unsigned opnd = in->opnd_bytes;
  switch (attr_imm_kind(in->attr)) {
    case IMM_NONE:
      break;
    case IMM_BYTE:
      if (!take_field(in, &in->immediate, 1)) return INSN_ENODATA;
      break;
    case IMM_WORD:
      if (!take_field(in, &in->immediate, 2)) return INSN_ENODATA;
      break;
    case IMM_DWORD:
      if (!take_field(in, &in->immediate, 4)) return INSN_ENODATA;
      break;
    case IMM_QWORD:
      if (!take_field(in, &in->immediate1, 4) ||
          !take_field(in, &in->immediate2, 4))
        return INSN_ENODATA;
      in->immediate2.got = 1;
      break;
    case IMM_FAR_PTR:
      // A far pointer is an offset of operand size followed by a 16-bit selector. The selector is
      // zero-extended because it is not a signed number; an operand size of 8 is refused.
      if (opnd != 2 && opnd != 4) return INSN_ENODATA;
      if (!take_field(in, &in->immediate1, static_cast<int>(opnd)) ||
          !take_field(in, &in->immediate2, 2, true))
        return INSN_ENODATA;
      in->immediate2.got = 1;
      break;
    case IMM_Z:
      if (opnd == 2) {
        if (!take_field(in, &in->immediate, 2)) return INSN_ENODATA;
      } else if (opnd == 4 || opnd == 8) {
        if (!take_field(in, &in->immediate, 4)) return INSN_ENODATA;
      } else {
        return INSN_ENODATA;
      }
      break;
    case IMM_V:
      if (opnd == 2 || opnd == 4) {
        if (!take_field(in, &in->immediate1, static_cast<int>(opnd)))
          return INSN_ENODATA;
      } else if (opnd == 8) {
        if (!take_field(in, &in->immediate1, 4) ||
            !take_field(in, &in->immediate2, 4))
          return INSN_ENODATA;
      } else {
        return INSN_ENODATA;
      }
      // Set even when opnd is 2 or 4 and no high half was read; nbytes 0 tells the two cases
      // apart.
      in->immediate2.got = 1;
      break;
  }
  // The extra byte lies after the first immediate, so it must be read last. It uses immediate2, so
  // it can be combined just with kinds that leave that field free.
  if (in->attr & attr_imm8_second) {
    if (!take_field(in, &in->immediate2, 1)) return INSN_ENODATA;
    in->immediate2.got = 1;
  }
  return 0;
}

}  // namespace

int insn_get_immediate(insn* in) {
  // immediate shares its storage with immediate1 and moffset1, so this one flag covers whichever
  // of them the step filled.
  if (in->immediate.got) return 0;
  if (const int err = run_before(in, in->displacement, insn_get_displacement))
    return err;
  const int err =
      (in->attr & attr_mem_offset) ? take_mem_offset(in) : take_immediates(in);
  if (err) return err;
  in->immediate.got = 1;
  return 0;
}

int insn_get_length(insn* in) {
  // Zero can mean "not yet known" because a decoded instruction has at least its opcode byte; the
  // 15-byte cap keeps the result within a u8.
  if (in->length) return 0;
  const int err = insn_get_immediate(in);
  if (err) return err;
  in->length = static_cast<u8>(in->next_byte - in->kaddr);
  return 0;
}

int insn_decode(insn* in, const void* kaddr, int buf_len, insn_mode mode) {
  // A mode value outside the enum is decoded as 32-bit.
  const bool x86_64 = mode == INSN_MODE_64 || mode == INSN_MODE_KERN;
  insn_init(in, kaddr, buf_len, x86_64);
  const int err = insn_get_length(in);
  if (err) return err;
  const bool complete = in->opcode.got && in->modrm.got && in->sib.got &&
                        in->displacement.got && in->immediate.got;
  return complete ? 0 : INSN_EINVAL;
}

bool insn_has_rep_prefix(insn* in) {
  // The result is ignored on purpose of the loop below: prefixes stored before the data ran out
  // are still examined.
  insn_get_prefixes(in);
  for (insn_byte_t b : in->prefixes.bytes) {
    // Stopping at the first gap misses nothing, since bytes[3] then repeats one of the earlier
    // entries: 66 F3 is stored as 66 F3 00 F3.
    if (!b) break;
    if (b == 0xf2 || b == 0xf3) return true;
  }
  return false;
}

bool insn_rip_relative(insn* in) {
  if (!in->x86_64) return false;
  if (insn_get_modrm(in) || !in->modrm.nbytes) return false;
  // The mask drops the reg field: 0D & C7 = 05 matches, while 45 has mod 1 and does not. A
  // decoding error or a missing ModRM has already given false.
  return (in->modrm.bytes[0] & 0xc7) == 0x05;
}
