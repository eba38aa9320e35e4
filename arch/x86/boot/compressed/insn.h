// A table-driven decoder for one x86 or x86-64 instruction held in memory.
// It splits the bytes into their parts (legacy prefixes, REX or REX2, VEX,
// EVEX or XOP, opcode, ModRM, SIB, displacement, immediates or memory
// offset), records each part with its length, works out the operand and
// address sizes and the total length. What it knows of an opcode comes from
// its attribute word (inat.h); it executes nothing and knows no mnemonics.
//
// Each insn_get_* step runs the step before it when that one has not run,
// decodes its own part and sets the part's got flag; a step whose flag is
// set returns 0 at once, so the steps may be called in any order and more
// than once. A failed step leaves its flag clear; the bytes it consumed stay
// consumed. No step reads at or beyond end_kaddr.
#pragma once

#include "hw/types.h"
#include "inat.h"

// The longest x86 instruction: no decode reads more bytes than this.
inline constexpr int INSN_BYTES_LIMIT = 15;

// Step results besides 0.
inline constexpr int INSN_ENODATA = -61;  // a byte needed lies past the end
inline constexpr int INSN_EINVAL = -22;   // the tables reject the bytes

enum insn_mode : int {
  INSN_MODE_32 = 0,
  INSN_MODE_64 = 1,
  INSN_MODE_KERN = 2,  // the mode of the code running the decoder: 64-bit
};

// Length of the hypervisors' forced-emulation prefixes (UD2 and three
// letters), skipped by the prefix step.
inline constexpr int INSN_EMULATE_PREFIX_LEN = 5;
extern const insn_byte_t emulate_prefix_patterns[2][INSN_EMULATE_PREFIX_LEN];

struct insn_field {
  union {
    insn_value_t value;
    insn_byte_t bytes[4];
  };
  u8 got;     // the step decoding this part has run to its end
  u8 nbytes;  // bytes of the instruction the part occupies (0: absent)
};
static_assert(sizeof(insn_field) == 8);
static_assert(offsetof(insn_field, got) == 4);
static_assert(offsetof(insn_field, nbytes) == 5);

struct insn {
  // Up to four distinct legacy prefixes in order of first appearance;
  // bytes[3] holds the last legacy prefix. nbytes counts every prefix byte.
  insn_field prefixes;
  // A REX byte (nbytes 1) or REX2: bytes[0] D5, bytes[1] its payload.
  insn_field rex_prefix;
  union {
    insn_field vex_prefix;  // VEX (2 or 3 bytes) or EVEX (4)
    insn_field xop_prefix;  // XOP (3)
  };
  insn_field opcode;  // one to three opcode bytes
  insn_field modrm;
  insn_field sib;
  insn_field displacement;  // sign-extended; 1, 2 or 4 bytes
  union {
    insn_field immediate;
    insn_field moffset1;  // low 32 bits of a memory offset
    insn_field immediate1;
  };
  union {
    insn_field moffset2;    // high 32 bits of a memory offset
    insn_field immediate2;  // high half, a far selector or a second Ib
  };
  s32 emulate_prefix_size;  // 5 after a forced-emulation prefix, else 0
  insn_attr_t attr;         // the opcode's attributes, refined by the steps
  u8 opnd_bytes;            // 2, 4 or 8
  u8 addr_bytes;            // 2, 4 or 8
  u8 length;                // total length; 0 until insn_get_length
  u8 x86_64;                // 1 when decoding for 64-bit mode
  const insn_byte_t* kaddr;
  const insn_byte_t* end_kaddr;  // one past the last byte that may be read
  const insn_byte_t* next_byte;
};
static_assert(offsetof(insn, prefixes) == 0);
static_assert(offsetof(insn, rex_prefix) == 8);
static_assert(offsetof(insn, vex_prefix) == 16);
static_assert(offsetof(insn, opcode) == 24);
static_assert(offsetof(insn, modrm) == 32);
static_assert(offsetof(insn, sib) == 40);
static_assert(offsetof(insn, displacement) == 48);
static_assert(offsetof(insn, immediate) == 56);
static_assert(offsetof(insn, moffset2) == 64);
static_assert(offsetof(insn, emulate_prefix_size) == 72);
static_assert(offsetof(insn, attr) == 76);
static_assert(offsetof(insn, opnd_bytes) == 80);
static_assert(offsetof(insn, x86_64) == 83);
static_assert(offsetof(insn, kaddr) == 88);
static_assert(offsetof(insn, next_byte) == 104);
static_assert(sizeof(insn) == 112);

// Prepares a record for the bytes at kaddr: at most min(buf_len, 15) of
// them are read (a negative buf_len allows none).
void insn_init(insn* in, const void* kaddr, int buf_len, int x86_64);

int insn_get_prefixes(insn* in);
int insn_get_opcode(insn* in);
int insn_get_modrm(insn* in);
int insn_get_sib(insn* in);
int insn_get_displacement(insn* in);
int insn_get_immediate(insn* in);
int insn_get_length(insn* in);

// insn_init for the mode, then every step: 0, or the first step's error, or
// -22 when a part was left undecoded.
int insn_decode(insn* in, const void* kaddr, int buf_len, insn_mode mode);

// An F2 or F3 among the stored legacy prefixes (runs the prefix step).
bool insn_has_rep_prefix(insn* in);
// 64-bit mode with a ModRM of mod 00, r/m 101.
bool insn_rip_relative(insn* in);
