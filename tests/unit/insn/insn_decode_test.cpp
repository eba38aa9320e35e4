/*
 * Decodes a table of byte strings and compares the resulting instruction record, field by field,
 * with what each row expects. The rows feed the parameterized test directly and, through
 * valid_cases(), the tests on shortened buffers and on the order of the decoding steps. The
 * remaining tests look at failing steps, at what insn_init sets and at the kernel mode.
 * insn_attr_tables_fill() has to run before anything is decoded, since the attributes come from
 * the tables it installs; the tests that decode call it themselves, so each can run alone.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "inat.h"
#include "insn.h"
#include "insn_test_util.h"

namespace {

using insn_test::Bytes;
using insn_test::GuardedBuffer;
using insn_test::hexbytes;

// No size or length checked through this marker is negative, so -1 can stand for no check. A
// displacement or immediate can be -1, which is why the value fields below are optional instead.
constexpr int ANY = -1;

// One decode and what it must give; ANY leaves a field unchecked.
struct DecodeCase {
  // Printed on failure and, once case_name() has replaced the characters gtest does not accept,
  // part of the test's name.
  const char* name;
  // Hex text for hexbytes(). It may hold more than the instruction: 0f 31 90 is three bytes with
  // an expected length of 2.
  const char* bytes;
  // False selects 32-bit mode, where the same bytes can mean something else: 40 is a REX prefix in
  // 64-bit mode and INC in 32-bit mode.
  bool x86_64 = true;
  // Set where the length passed is not the byte count: one row passes -5 with a byte present, and
  // no byte may be read.
  int buf_len = ANY;  // ANY: the number of bytes
  // The exact return value. The fields a row states are checked when an error is expected, too.
  int err = 0;
  int length = ANY;
  // Operand size in bytes once prefixes and attributes are applied. In EVEX map 4, pp 01 with W0
  // gives 2, W1 gives 8 even with pp 01, and pp 00 with W0 gives 4.
  int opnd = ANY;
  // Address size in bytes: 8 in 64-bit mode or 4 with a 67 prefix, 4 in 32-bit mode or 2 with it.
  int addr = ANY;
  // nbytes of: legacy prefixes, REX/REX2, VEX/EVEX/XOP, opcode, ModRM, SIB,
  // displacement, first and second immediate.
  int prefixes = ANY, rex = ANY, vex = ANY, opcode = ANY, modrm = ANY,
      sib = ANY, disp = ANY, imm1 = ANY, imm2 = ANY;
  // Compared after sign extension: a disp8 of f8 is expected as -8, a disp16 of ff ff as -1.
  std::optional<insn_value_t> disp_value = std::nullopt;
  // An eight-byte immediate is split with the low half first: 48 b8 88 77 66 55 44 33 22 11 gives
  // 0x55667788 here and 0x11223344 in the second.
  std::optional<insn_value_t> imm1_value = std::nullopt;
  // Also holds the selector of a far pointer, 0xabcd for 9a 78 56 34 12 cd ab, and the imm8 of
  // ENTER.
  std::optional<insn_value_t> imm2_value = std::nullopt;
  // The last prefix is found in the fourth byte as well, so 66 alone gives 66 00 00 66. If the
  // first of four distinct prefixes is repeated at the end, it changes places with the fourth: 66
  // f2 f3 2e 66 gives 2e f2 f3 66. A repeat takes no new slot but still counts in the number of
  // prefix bytes.
  const char* prefix_bytes = nullptr;  // the four stored prefix bytes
  // Includes the escape bytes but no prefixes; a forced-emulation pattern is left out as well, so
  // 0f 0b 6b 76 6d 0f a2 gives 0f a2.
  const char* opcode_bytes = nullptr;
  // 5 when 0f 0b is followed by 6b 76 6d or 78 65 6e; 0 when the pattern is incomplete and 0f 0b
  // is decoded as UD2.
  int emulate = ANY;
  int rep = ANY;  // insn_has_rep_prefix
  // 8b 05 is RIP-relative in 64-bit mode, while the same bytes in 32-bit mode hold an absolute
  // address and give 0.
  int rip = ANY;  // insn_rip_relative
  // Several rejected rows expect 0: an opcode that is refused must leave no attribute behind.
  std::optional<insn_attr_t> attr = std::nullopt;
};

// The decoder's behaviour, step by step. Byte strings are written out with
// a trailing byte or two where the case shows that nothing more is read.
const DecodeCase kCases[] = {
    // --- Prefix step ---
    {.name = "empty buffer", .bytes = "", .err = INSN_ENODATA},
    {.name = "negative length allows no byte",
     .bytes = "90",
     .buf_len = -5,
     .err = INSN_ENODATA},
    {.name = "66 ED: 16-bit operand",
     .bytes = "66 ed",
     .length = 2,
     .opnd = 2,
     .prefixes = 1,
     .prefix_bytes = "66 00 00 66"},
    {.name = "66 66 ED: a repeat only counts",
     .bytes = "66 66 ed",
     .length = 3,
     .opnd = 2,
     .prefixes = 2,
     .prefix_bytes = "66 00 00 66"},
    {.name = "67 in 64-bit mode: 32-bit addresses",
     .bytes = "67 8b 00",
     .length = 3,
     .addr = 4},
    {.name = "F3 6E: REP stored first and last",
     .bytes = "f3 6e",
     .length = 2,
     .prefixes = 1,
     .prefix_bytes = "f3 00 00 f3",
     .rep = 1},
    {.name = "F2 with three others: REP found",
     .bytes = "2e 3e f2 6c",
     .length = 4,
     .prefix_bytes = "2e 3e f2 f2",
     .rep = 1},
    {.name = "LOCK alone is no REP",
     .bytes = "f0 ff 00",
     .length = 3,
     .rep = 0},
    {.name = "fifth distinct prefix is the opcode",
     .bytes = "66 67 2e 3e 26 ed",
     .length = 5,
     .prefixes = 4,
     .modrm = 0,
     .prefix_bytes = "66 67 2e 3e",
     .opcode_bytes = "26"},
    {.name = "four distinct, the first repeated last: it moves to bytes[3]",
     .bytes = "66 f2 f3 2e 66 ed",
     .length = 6,
     .opnd = 2,
     .prefixes = 5,
     .prefix_bytes = "2e f2 f3 66",
     .rep = 1},
    {.name = "REX.W MOV RAX, imm64",
     .bytes = "48 b8 88 77 66 55 44 33 22 11",
     .length = 10,
     .opnd = 8,
     .rex = 1,
     .imm1 = 4,
     .imm2 = 4,
     .imm1_value = 0x55667788,
     .imm2_value = 0x11223344},
    {.name = "REX with nothing after it", .bytes = "48", .err = INSN_ENODATA},
    {.name = "C5 after REX is an opcode (LDS form), not VEX",
     .bytes = "48 c5 f8 77",
     .length = 3,
     .rex = 1,
     .vex = 0,
     .modrm = 1,
     .opcode_bytes = "c5"},
    {.name = "REX2.W MOV RAX, imm64",
     .bytes = "d5 08 b8 88 77 66 55 44 33 22 11",
     .length = 11,
     .opnd = 8,
     .rex = 2,
     .imm1 = 4,
     .imm2 = 4},
    {.name = "REX2 payload missing", .bytes = "d5", .err = INSN_ENODATA},
    {.name = "REX2 with M0: the 0F map (IMUL Gv,Ev)",
     .bytes = "d5 80 af c1",
     .length = 4,
     .rex = 2,
     .opcode = 1,
     .modrm = 1},
    {.name = "REX2 with M0 and F3: POPCNT from the F3 table",
     .bytes = "f3 d5 80 b8 c1",
     .length = 5,
     .modrm = 1},
    {.name = "REX2 with M0, no prefix: 0F B8 has no ModRM",
     .bytes = "d5 80 b8 c1",
     .length = 3,
     .modrm = 0},
    {.name = "REX2 ahead of an opcode it excludes still decodes",
     .bytes = "d5 00 70 10",
     .length = 4,
     .imm1 = 1},
    {.name = "VEX2: W reads as 0, bytes[2] carries vvvv, L, pp",
     .bytes = "c5 f8 77",
     .length = 3,
     .opnd = 4,
     .vex = 2,
     .modrm = 0},
    {.name = "VEX3 W1 in 64-bit mode: 64-bit operand",
     .bytes = "c4 e1 f9 6e c0",
     .length = 5,
     .opnd = 8,
     .vex = 3},
    {.name = "VEX3 W1 in 32-bit mode: no effect",
     .bytes = "c4 e1 f9 6e c0",
     .x86_64 = false,
     .length = 5,
     .opnd = 4,
     .vex = 3},
    {.name = "EVEX W0, last byte's bit 7 set: operand stays 4",
     .bytes = "62 f1 7c ca 58 c0",
     .length = 6,
     .opnd = 4,
     .vex = 4},
    {.name = "EVEX W1: 64-bit operand",
     .bytes = "62 f1 fc 48 58 c0",
     .length = 6,
     .opnd = 8,
     .vex = 4},
    {.name = "EVEX cut in its payload",
     .bytes = "62 f1 7c",
     .err = INSN_ENODATA},
    {.name = "XOP: BLCFILL through group 28",
     .bytes = "8f e9 78 01 c8",
     .length = 5,
     .vex = 3,
     .modrm = 1},
    {.name = "XOP W1 in 64-bit mode: 64-bit operand",
     .bytes = "8f e9 f8 01 c8",
     .length = 5,
     .opnd = 8},
    {.name = "8F C0: POP with ModRM.reg 0, not XOP",
     .bytes = "8f c0",
     .length = 2,
     .opnd = 8,
     .vex = 0,
     .modrm = 1},
    {.name = "XOP map with no table: rejected",
     .bytes = "8f eb 78 01 c8",
     .err = INSN_EINVAL,
     .attr = 0},
    {.name = "XOP opcode absent from its map: rejected",
     .bytes = "8f e8 78 00 c0",
     .err = INSN_EINVAL},
    {.name = "emulation prefix (kvm) before CPUID",
     .bytes = "0f 0b 6b 76 6d 0f a2",
     .length = 7,
     .opcode_bytes = "0f a2",
     .emulate = 5},
    {.name = "emulation prefix (xen) before IN",
     .bytes = "0f 0b 78 65 6e ec",
     .length = 6,
     .emulate = 5},
    {.name = "four bytes of the pattern: UD2",
     .bytes = "0f 0b 6b 76",
     .length = 2,
     .opcode_bytes = "0f 0b",
     .emulate = 0},
    {.name = "15-byte limit: 14 prefixes and NOP fit",
     .bytes = "66 66 66 66 66 66 66 66 66 66 66 66 66 66 90 90 90 90 90 90",
     .length = 15,
     .prefixes = 14},
    {.name = "15-byte limit: buf_len 20 still stops at 15",
     .bytes = "66 66 66 66 66 66 66 66 66 66 66 66 66 66 66 90 90 90 90 90",
     .err = INSN_ENODATA},

    // --- Opcode step ---
    {.name = "EC (IN AL, DX)",
     .bytes = "ec",
     .length = 1,
     .opnd = 4,
     .addr = 8,
     .prefixes = 0,
     .rex = 0,
     .vex = 0,
     .opcode = 1,
     .modrm = 0,
     .sib = 0,
     .disp = 0,
     .imm1 = 0},
    {.name = "0F A2 (CPUID)",
     .bytes = "0f a2",
     .length = 2,
     .opcode = 2,
     .opcode_bytes = "0f a2"},
    {.name = "0F 31 (RDTSC)", .bytes = "0f 31 90", .length = 2},
    {.name = "escape with nothing after it",
     .bytes = "0f",
     .err = INSN_ENODATA},
    {.name = "second escape with nothing after it",
     .bytes = "0f 3a",
     .err = INSN_ENODATA},
    {.name = "three opcode bytes (0F 3A 0F PALIGNR, imm8)",
     .bytes = "66 0f 3a 0f c1 08",
     .length = 6,
     .opcode = 3,
     .imm1 = 1},
    {.name = "VEX-only opcode without VEX (ANDN)",
     .bytes = "0f 38 f2 c0",
     .err = INSN_EINVAL,
     .attr = 0},
    {.name = "VEX map 0 has no table",
     .bytes = "c4 e0 78 10 c0",
     .err = INSN_EINVAL},
    {.name = "EVEX-only opcode under VEX (VPABSQ)",
     .bytes = "c4 e2 79 1f c0",
     .err = INSN_EINVAL,
     .attr = 0},
    {.name = "opcode without a VEX form under VEX (MMX PUNPCKLBW)",
     .bytes = "c5 f8 60 c0",
     .err = INSN_EINVAL},
    {.name = "06 (PUSH ES) in 64-bit mode: one byte, that bit only",
     .bytes = "06 01 02",
     .length = 1,
     .attr = attr_not_in_64bit},
    {.name = "D4 0A (AAM) in 64-bit mode: one byte",
     .bytes = "d4 0a",
     .length = 1},
    {.name = "D4 0A (AAM) in 32-bit mode: imm8",
     .bytes = "d4 0a",
     .x86_64 = false,
     .length = 2,
     .imm1 = 1},
    {.name = "EVEX map 4 pp 01 W0: 16-bit operand (ADD Ev,Gv)",
     .bytes = "62 f4 7d 18 01 c1",
     .length = 6,
     .opnd = 2},
    {.name = "EVEX map 4 pp 01 W1: W wins",
     .bytes = "62 f4 fd 18 01 c1",
     .length = 6,
     .opnd = 8},
    {.name = "EVEX map 4 pp 00: 32-bit operand",
     .bytes = "62 f4 7c 18 01 c1",
     .length = 6,
     .opnd = 4},
    {.name = "EVEX map 4 pp 01, byte form: no entry",
     .bytes = "62 f4 7d 18 00 c1",
     .err = INSN_EINVAL},
    {.name = "EVEX map 4 group 1 with Iz under pp 01: imm16",
     .bytes = "62 f4 7d 18 81 c1 34 12",
     .length = 8,
     .opnd = 2,
     .imm1 = 2},
    {.name = "EVEX map 4 group 1 byte form: imm8",
     .bytes = "62 f4 7c 18 80 c1 05",
     .length = 7,
     .imm1 = 1},
    {.name = "EVEX map 4 ADD with SIB and disp8",
     .bytes = "62 f4 7c 18 01 44 24 08",
     .length = 8,
     .sib = 1,
     .disp = 1},
    {.name = "EVEX map 4 group 6 /0 (TEST): imm8",
     .bytes = "62 f4 7c 08 f6 c0 01",
     .length = 7,
     .imm1 = 1},
    {.name = "EVEX map 4 pp 01 ADCX",
     .bytes = "62 f4 7d 08 66 c1",
     .length = 6},
    {.name = "EVEX map 4 pp 10 ADOX",
     .bytes = "62 f4 7e 08 66 c1",
     .length = 6},
    {.name = "REX2 with a SIB operand",
     .bytes = "d5 11 8b 04 24",
     .length = 5,
     .sib = 1},
    {.name = "map 4 under VEX3: EVEX only",
     .bytes = "c4 e4 78 01 c1",
     .err = INSN_EINVAL},
    {.name = "VEX map 7 F2 F8 (URDMSR): imm32",
     .bytes = "c4 e7 7b f8 c0 78 56 34 12",
     .length = 9,
     .modrm = 1,
     .imm1 = 4},
    {.name = "VEX map 7 pp 01: no table",
     .bytes = "c4 e7 79 f8 c0 78 56 34 12",
     .err = INSN_EINVAL},

    // --- ModRM step ---
    {.name = "0F 01 F9 (RDTSCP): group member, no immediate",
     .bytes = "0f 01 f9",
     .length = 3,
     .modrm = 1,
     .opcode_bytes = "0f 01"},
    {.name = "FF D0 (CALL /2): 64-bit operand",
     .bytes = "ff d0",
     .length = 2,
     .opnd = 8},
    {.name = "FF F8 (/7): the opcode's ModRM only",
     .bytes = "ff f8",
     .length = 2,
     .opnd = 4},
    {.name = "C6 F8 (XABORT): imm8 kept",
     .bytes = "c6 f8 01",
     .length = 3,
     .imm1 = 1},
    {.name = "F6 /0 (TEST): imm8", .bytes = "f6 c0 01", .length = 3, .imm1 = 1},
    {.name = "F6 /2 (NOT): no immediate",
     .bytes = "f6 d0 01",
     .length = 2,
     .imm1 = 0},
    {.name = "F7 /0 with 66: imm16",
     .bytes = "66 f7 c0 34 12",
     .length = 5,
     .imm1 = 2},
    {.name = "group member without a VEX form under VEX",
     .bytes = "c5 f9 71 c0 01",
     .err = INSN_EINVAL,
     .attr = 0},
    {.name = "group member with a VEX form (VPSRLW /2)",
     .bytes = "c5 f9 71 d0 01",
     .length = 5,
     .imm1 = 1},
    {.name = "EVEX-only group member (VPRORD /0)",
     .bytes = "62 f1 7d 48 72 c0 01",
     .length = 7},
    {.name = "ModRM missing", .bytes = "8b", .err = INSN_ENODATA},
    {.name = "PUSH has a 64-bit operand without ModRM",
     .bytes = "50",
     .length = 1,
     .opnd = 8},
    {.name = "PUSH in 32-bit mode", .bytes = "50", .x86_64 = false, .opnd = 4},

    // --- SIB step ---
    {.name = "SIB after r/m 100", .bytes = "8b 04 24", .length = 3, .sib = 1},
    {.name = "SIB missing", .bytes = "8b 04", .err = INSN_ENODATA},
    {.name = "no SIB with mod 11", .bytes = "8b c4 90", .length = 2, .sib = 0},
    {.name = "no SIB with 16-bit addresses",
     .bytes = "67 8b 04 90",
     .x86_64 = false,
     .length = 3,
     .addr = 2,
     .sib = 0},

    // --- Displacement step ---
    {.name = "RIP-relative disp32",
     .bytes = "8b 05 78 56 34 12",
     .length = 6,
     .disp = 4,
     .disp_value = 0x12345678,
     .rip = 1},
    {.name = "disp32 absolute in 32-bit mode",
     .bytes = "8b 05 78 56 34 12",
     .x86_64 = false,
     .length = 6,
     .disp = 4,
     .rip = 0},
    {.name = "no ModRM: not RIP-relative", .bytes = "ec", .rip = 0},
    {.name = "disp8 sign-extended",
     .bytes = "8b 44 24 f8",
     .length = 4,
     .disp = 1,
     .disp_value = -8},
    {.name = "SIB base 101 with mod 00: disp32",
     .bytes = "8b 04 25 00 10 00 00",
     .length = 7,
     .sib = 1,
     .disp = 4},
    {.name = "disp8 missing", .bytes = "8b 44 24", .err = INSN_ENODATA},
    {.name = "mod 10: disp32",
     .bytes = "8b 80 00 00 00 80",
     .length = 6,
     .disp = 4,
     .disp_value = static_cast<insn_value_t>(0x80000000u)},
    {.name = "16-bit: mod 00 r/m 110 is disp16",
     .bytes = "67 8b 06 34 12",
     .x86_64 = false,
     .length = 5,
     .disp = 2,
     .disp_value = 0x1234},
    {.name = "16-bit: mod 10 disp16 sign-extended",
     .bytes = "67 8b 86 ff ff",
     .x86_64 = false,
     .length = 5,
     .disp = 2,
     .disp_value = -1},
    {.name = "16-bit: mod 01 disp8",
     .bytes = "67 8b 46 ff",
     .x86_64 = false,
     .length = 4,
     .disp = 1},
    {.name = "16-bit: mod 00 r/m 101 has no displacement",
     .bytes = "67 8b 05 90",
     .x86_64 = false,
     .length = 3,
     .disp = 0},

    // --- Immediate step ---
    {.name = "E5 71: imm8",
     .bytes = "e5 71",
     .length = 2,
     .imm1 = 1,
     .imm1_value = 0x71},
    {.name = "imm8 sign-extended",
     .bytes = "83 c0 ff",
     .length = 3,
     .imm1_value = -1},
    {.name = "A1 in 64-bit mode: 8-byte offset",
     .bytes = "a1 88 77 66 55 44 33 22 11",
     .length = 9,
     .imm1 = 4,
     .imm2 = 4},
    {.name = "67 A1 in 64-bit mode: 4-byte offset",
     .bytes = "67 a1 44 33 22 11",
     .length = 6,
     .imm1 = 4,
     .imm2 = 0},
    {.name = "A1 in 32-bit mode: 4-byte offset",
     .bytes = "a1 44 33 22 11",
     .x86_64 = false,
     .length = 5,
     .imm1 = 4},
    {.name = "67 A1 in 32-bit mode: 2-byte offset",
     .bytes = "67 a1 22 11",
     .x86_64 = false,
     .length = 4,
     .imm1 = 2,
     .imm1_value = 0x1122},
    {.name = "offset cut short",
     .bytes = "a1 88 77 66 55 44",
     .err = INSN_ENODATA},
    {.name = "far CALL in 32-bit mode: offset and selector",
     .bytes = "9a 78 56 34 12 cd ab",
     .x86_64 = false,
     .length = 7,
     .imm1 = 4,
     .imm2 = 2,
     .imm1_value = 0x12345678,
     .imm2_value = 0xabcd},
    {.name = "far JMP with 66: 16-bit offset",
     .bytes = "66 ea 34 12 cd ab",
     .x86_64 = false,
     .length = 6,
     .imm1 = 2,
     .imm2 = 2},
    {.name = "ENTER: imm16 and imm8",
     .bytes = "c8 10 00 02",
     .length = 4,
     .imm1 = 2,
     .imm2 = 1,
     .imm2_value = 2},
    {.name = "MOV with 66: imm16",
     .bytes = "66 b8 34 12",
     .length = 4,
     .imm1 = 2},
    {.name = "MOV in 32-bit mode: imm32",
     .bytes = "b8 78 56 34 12",
     .x86_64 = false,
     .length = 5,
     .imm1 = 4},
    {.name = "Iz at 64-bit operand size: imm32",
     .bytes = "48 c7 c0 78 56 34 12",
     .length = 7,
     .opnd = 8,
     .imm1 = 4},
    {.name = "CALL rel32 with 66 in 64-bit mode: still rel32",
     .bytes = "66 e8 78 56 34 12",
     .length = 6,
     .opnd = 8,
     .imm1 = 4},
    {.name = "CALL rel16 with 66 in 32-bit mode",
     .bytes = "66 e8 34 12",
     .x86_64 = false,
     .length = 4,
     .imm1 = 2},
    {.name = "imm32 cut short", .bytes = "05 78 56 34", .err = INSN_ENODATA},
    {.name = "3DNow! suffix read as imm8", .bytes = "0f 0f c1 b4", .length = 4},

    // --- 32-bit mode: LES, LDS, BOUND, XOP ---
    {.name = "C4 with mod 00: LES",
     .bytes = "c4 06 34 12",
     .x86_64 = false,
     .length = 2,
     .vex = 0,
     .modrm = 1},
    {.name = "C5 with mod 00: LDS",
     .bytes = "c5 00 90",
     .x86_64 = false,
     .length = 2,
     .vex = 0,
     .modrm = 1},
    {.name = "62 with mod 01: BOUND",
     .bytes = "62 40 08",
     .x86_64 = false,
     .length = 3,
     .vex = 0,
     .disp = 1},
    {.name = "C5 with mod 11 in 32-bit mode: VEX",
     .bytes = "c5 f8 77",
     .x86_64 = false,
     .length = 3,
     .vex = 2},
    {.name = "8F with mod 00 in 32-bit mode: POP, not XOP",
     .bytes = "8f 28 90",
     .x86_64 = false,
     .length = 2,
     .vex = 0},
    {.name = "8F with mod 00 in 64-bit mode: XOP map 8",
     .bytes = "8f 28 78 c0 c0 01",
     .length = 6,
     .vex = 3,
     .imm1 = 1},
    {.name = "XOP in 32-bit mode",
     .bytes = "8f e9 78 01 c8",
     .x86_64 = false,
     .length = 5,
     .vex = 3},
    {.name = "40 in 32-bit mode: INC, one byte",
     .bytes = "40 90",
     .x86_64 = false,
     .length = 1,
     .rex = 0},
    {.name = "D5 in 32-bit mode: AAD imm8",
     .bytes = "d5 0a",
     .x86_64 = false,
     .length = 2,
     .rex = 0,
     .imm1 = 1},
};

// gtest finds this by argument-dependent lookup and prints the name in place of a dump of the
// object's bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// Skips the check for ANY, so a row states only the fields it is about. The text in what tells the
// fields apart in a failure, since they all fail on the same source line.
void expect_field(const char* what, int want, int got) {
  if (want != ANY) {
    EXPECT_EQ(got, want) << what;
  }
}

void expect_bytes(const char* what, const char* want, const insn_byte_t* got,
                  int n) {
  if (!want) return;
  Bytes w = hexbytes(want);
  // Fills up with zeros to the n stored bytes, so the unused tail is compared too: an expected 26
  // demands 26 00 00 00.
  w.resize(static_cast<size_t>(n), 0);
  EXPECT_EQ(Bytes(got, got + n), w) << what;
}

// Gives one test per row of kCases. The fill runs before each of them, so a single row can be
// selected by a filter.
class DecodeTable : public ::testing::TestWithParam<DecodeCase> {
 protected:
  void SetUp() override { insn_attr_tables_fill(); }
};

TEST_P(DecodeTable, Decodes) {
  const DecodeCase& c = GetParam();
  const Bytes b = hexbytes(c.bytes);
  const int len = c.buf_len == ANY ? static_cast<int>(b.size()) : c.buf_len;
  // Left uninitialised, so insn_decode itself must set whatever is checked below.
  insn in;
  const int err =
      insn_decode(&in, b.data(), len, c.x86_64 ? INSN_MODE_64 : INSN_MODE_32);
  // Ends the test on a wrong result, because the fields would then belong to a different outcome
  // and only add noise.
  ASSERT_EQ(err, c.err);
  if (c.attr) {
    EXPECT_EQ(in.attr, *c.attr);
  }
  if (err == 0) {
    // On success all six parts are marked as decoded, including those the instruction lacks: EC
    // has no ModRM, SIB or displacement, and their got is still set.
    EXPECT_TRUE(in.prefixes.got && in.opcode.got && in.modrm.got &&
                in.sib.got && in.displacement.got && in.immediate.got);
    // The length is the distance the read position has moved from the start, so prefixes count and
    // trailing bytes do not.
    EXPECT_EQ(in.length, in.next_byte - in.kaddr);
  }
  expect_field("length", c.length, in.length);
  expect_field("opnd_bytes", c.opnd, in.opnd_bytes);
  expect_field("addr_bytes", c.addr, in.addr_bytes);
  expect_field("prefixes", c.prefixes, in.prefixes.nbytes);
  expect_field("rex", c.rex, in.rex_prefix.nbytes);
  expect_field("vex", c.vex, in.vex_prefix.nbytes);
  expect_field("opcode", c.opcode, in.opcode.nbytes);
  expect_field("modrm", c.modrm, in.modrm.nbytes);
  expect_field("sib", c.sib, in.sib.nbytes);
  expect_field("displacement", c.disp, in.displacement.nbytes);
  // Plain immediates, memory offsets and far pointers share this pair: a1 in 64-bit mode gives 4
  // and 4, ENTER 2 and 1, a far CALL 4 and 2.
  expect_field("immediate1", c.imm1, in.immediate1.nbytes);
  expect_field("immediate2", c.imm2, in.immediate2.nbytes);
  expect_field("emulate_prefix_size", c.emulate, in.emulate_prefix_size);
  if (c.disp_value) {
    EXPECT_EQ(in.displacement.value, *c.disp_value);
  }
  if (c.imm1_value) {
    EXPECT_EQ(in.immediate1.value, *c.imm1_value);
  }
  if (c.imm2_value) {
    EXPECT_EQ(in.immediate2.value, *c.imm2_value);
  }
  expect_bytes("prefix bytes", c.prefix_bytes, in.prefixes.bytes, 4);
  expect_bytes("opcode bytes", c.opcode_bytes, in.opcode.bytes, 4);
  if (c.rep != ANY) {
    EXPECT_EQ(insn_has_rep_prefix(&in), c.rep == 1);
  }
  if (c.rip != ANY) {
    EXPECT_EQ(insn_rip_relative(&in), c.rip == 1);
  }
}

// Builds a name of letters, digits and underscores. The index in front keeps rows apart whose
// names become equal after the replacement. The row at index 2, 66 ED: 16-bit operand, becomes
// 2_66_ED__16_bit_operand.
std::string case_name(const ::testing::TestParamInfo<DecodeCase>& info) {
  std::string s;
  // The cast below is needed because isalnum is undefined for a negative char other than EOF.
  for (const char* p = info.param.name; *p; ++p)
    s += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return std::to_string(info.index) + "_" + s;
}

// The suite follows the order of kCases, so inserting a row changes the index, and with it the
// test name, of the rows after it.
INSTANTIATE_TEST_SUITE_P(Steps, DecodeTable, ::testing::ValuesIn(kCases),
                         case_name);

// The instructions of the table that decode, in their mode.
std::vector<const DecodeCase*> valid_cases() {
  std::vector<const DecodeCase*> out;
  // Rows with a buf_len of their own are left out because the callers pass the number of bytes in
  // the string as the length.
  for (const DecodeCase& c : kCases)
    if (c.err == 0 && c.buf_len == ANY) out.push_back(&c);
  return out;
}

// Compares raw bytes, so padding, unused fields and the pointers into the buffer count as well.
// Two records can match only if both were decoded from the same buffer and no byte of either was
// left unset.
bool same_record(const insn& a, const insn& b) {
  return std::memcmp(&a, &b, sizeof(insn)) == 0;
}

TEST(DecodeBounds, EveryShorterBufferEndsInNoData) {
  insn_attr_tables_fill();
  // Turns a read past the given length into a fault; with the bytes in a plain vector it could go
  // unnoticed.
  GuardedBuffer guard;
  for (const DecodeCase* c : valid_cases()) {
    const Bytes b = hexbytes(c->bytes);
    const insn_mode mode = c->x86_64 ? INSN_MODE_64 : INSN_MODE_32;
    insn full;
    ASSERT_EQ(insn_decode(&full, b.data(), static_cast<int>(b.size()), mode),
              0);
    // A forced-emulation pattern needs all five bytes to be seen: shorter,
    // its first two bytes are UD2 on their own.
    if (full.emulate_prefix_size) continue;
    // Not b.size(): some rows carry trailing bytes, such as 8b c4 90 with length 2, and a buffer
    // cut only within those would still decode.
    const int n = full.length;
    // Exactly the instruction's bytes, the next page inaccessible.
    const u8* at = guard.place(b.data(), static_cast<size_t>(n));
    insn in;
    EXPECT_EQ(insn_decode(&in, at, n, mode), 0) << c->name;
    EXPECT_EQ(in.length, n) << c->name;
    // k starts at 0, the empty buffer. For 8b 44 24 f8 the cuts at 0, 1, 2 and 3 fall just before
    // the opcode, ModRM, SIB and displacement.
    for (int k = 0; k < n; ++k) {
      at = guard.place(b.data(), static_cast<size_t>(k));
      // Neither a shorter success nor INSN_EINVAL will do: a caller must be able to tell an
      // instruction that is cut off from one that is invalid.
      EXPECT_EQ(insn_decode(&in, at, k, mode), INSN_ENODATA)
          << c->name << ": " << k << " of " << n << " bytes";
    }
  }
}

using Step = int (*)(insn*);

// A step called early has to bring in the steps it depends on, and a repeated one must not read
// further bytes; otherwise the records would differ.
TEST(DecodeSteps, AnyOrderAndRepeatsGiveTheSameRecord) {
  insn_attr_tables_fill();
  // The lists are the last step alone, the steps backwards, each step twice, and the length asked
  // for in the middle and again after the opcode.
  const std::vector<std::vector<Step>> orders = {
      {insn_get_length},
      {insn_get_immediate, insn_get_displacement, insn_get_sib, insn_get_modrm,
       insn_get_opcode, insn_get_prefixes, insn_get_length},
      {insn_get_prefixes, insn_get_prefixes, insn_get_opcode, insn_get_opcode,
       insn_get_modrm, insn_get_modrm, insn_get_sib, insn_get_sib,
       insn_get_displacement, insn_get_displacement, insn_get_immediate,
       insn_get_immediate, insn_get_length, insn_get_length},
      {insn_get_modrm, insn_get_prefixes, insn_get_length, insn_get_opcode,
       insn_get_length},
  };
  for (const DecodeCase* c : valid_cases()) {
    const Bytes b = hexbytes(c->bytes);
    // The reference comes from insn_decode, so the step functions are also compared with the
    // one-call route.
    insn ref;
    ASSERT_EQ(insn_decode(&ref, b.data(), static_cast<int>(b.size()),
                          c->x86_64 ? INSN_MODE_64 : INSN_MODE_32),
              0);
    for (size_t o = 0; o < orders.size(); ++o) {
      insn in;
      // Decodes from the same b as the reference, since the record holds pointers into its buffer.
      insn_init(&in, b.data(), static_cast<int>(b.size()), c->x86_64);
      for (Step step : orders[o]) ASSERT_EQ(step(&in), 0) << c->name;
      EXPECT_TRUE(same_record(in, ref)) << c->name << ", order " << o;
    }
  }
}

// The inputs stop in different places: before the first byte, after a REX, after the 0F escape,
// before a disp8, within a memory offset and within an EVEX payload.
TEST(DecodeSteps, FailedStepsRepeatTheirError) {
  insn_attr_tables_fill();
  // Each cut short: a repeated call gives the same error and no length.
  for (const char* text : {"", "48", "0f", "8b 44 24", "a1 88 77", "62 f1"}) {
    const Bytes b = hexbytes(text);
    insn in;
    insn_init(&in, b.data(), static_cast<int>(b.size()), 1);
    EXPECT_EQ(insn_get_length(&in), INSN_ENODATA) << text;
    // This call starts from a record that a failed step has already touched; the part that is
    // missing must not be taken as done.
    EXPECT_EQ(insn_get_length(&in), INSN_ENODATA) << text;
    EXPECT_EQ(in.length, 0) << text;
  }
}

TEST(DecodeInit, SetsTheModeDefaultsAndCutsTheBuffer) {
  const u8 bytes[32] = {};
  insn in;
  // Fills the record with a non-zero pattern, so a checked field that insn_init leaves alone shows
  // up.
  std::memset(&in, 0xa5, sizeof(in));
  insn_init(&in, bytes, 20, 1);
  EXPECT_EQ(in.kaddr, bytes);
  EXPECT_EQ(in.next_byte, bytes);
  // 20 is more than an instruction can have, so the end is cut to 15 bytes past the start; the 3
  // passed below is kept as it is.
  EXPECT_EQ(in.end_kaddr, bytes + INSN_BYTES_LIMIT);
  EXPECT_EQ(in.opnd_bytes, 4);
  EXPECT_EQ(in.addr_bytes, 8);
  EXPECT_EQ(in.x86_64, 1);
  EXPECT_EQ(in.length, 0);
  EXPECT_EQ(in.attr, 0u);
  EXPECT_EQ(in.prefixes.got, 0);
  // Reuses the record without clearing it, so the values of the first call must be overwritten.
  insn_init(&in, bytes, 3, 0);
  EXPECT_EQ(in.end_kaddr, bytes + 3);
  EXPECT_EQ(in.addr_bytes, 4);
  EXPECT_EQ(in.x86_64, 0);
  // A negative length puts the end at the start and not before it, so the buffer counts as empty.
  insn_init(&in, bytes, -1, 0);
  EXPECT_EQ(in.end_kaddr, bytes);
}

TEST(DecodeModes, KernelModeIs64Bit) {
  insn_attr_tables_fill();
  // These bytes tell the modes apart. In 64-bit mode 48 is REX.W and b8 takes an eight-byte
  // immediate, 1 + 1 + 8 = 10 bytes; in 32-bit mode 48 is an instruction of its own.
  const Bytes b = hexbytes("48 b8 00 00 00 00 00 00 00 00");
  insn in;
  ASSERT_EQ(insn_decode(&in, b.data(), 10, INSN_MODE_KERN), 0);
  EXPECT_EQ(in.x86_64, 1);
  EXPECT_EQ(in.length, 10);
  ASSERT_EQ(insn_decode(&in, b.data(), 10, INSN_MODE_32), 0);
  EXPECT_EQ(in.x86_64, 0);
  EXPECT_EQ(in.length, 1);  // DEC EAX
}

}  // namespace
