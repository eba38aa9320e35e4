// Map rows newer than the Zydis release the differential test uses, against
// objdump: every opcode of each row under each prefix form it has, with a
// few ModRM forms, and the neighbouring opcodes the maps leave undefined.
// objdump reads each byte string followed by NOPs, so it measures the
// instruction itself; the decoder reads the same bytes and must give
// objdump's length, or refuse what objdump calls "(bad)".
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "inat.h"
#include "insn.h"
#include "insn_test_util.h"
#include "test_programs.h"

namespace {

using insn_test::Bytes;
using insn_test::hex;
using insn_test::hexbytes;
using insn_test::ObjdumpLine;

enum class Expect {
  defined,    // the decoder gives objdump's length
  undefined,  // both refuse it
};

// Memory operands: [rbx]; SIB with disp8; RIP-relative; SIB with an index
// and disp32.
const std::vector<const char*> kMemory = {"03", "44 24 08", "05 11 22 33 44",
                                          "84 c8 00 01 00 00"};

// The instructions of one row: each prefix, then each opcode of the range,
// then each operand form (ModRM and what follows it; by default [rax], SIB
// with disp8 and RIP-relative).
struct Row {
  const char* name;
  Expect expect = Expect::defined;
  // False where objdump here is older than the row (binutils 2.40 knows no
  // APX encoding at all): the byte strings are then laid out by the
  // published map, and the bytes written are the expected length. Should
  // objdump decode them, its length must agree as well.
  bool objdump_knows = true;
  std::vector<const char*> prefixes;
  u8 first = 0, last = 0;
  std::vector<const char*> operands = {"00", "4c 24 08", "05 11 22 33 44"};
};

const Row kRows[] = {
    // CMPccXADD: VEX.128.66.0F38 E0-EF, memory operand only, W0 and W1.
    {.name = "CMPccXADD",
     .prefixes = {"c4 e2 61", "c4 e2 e1"},
     .first = 0xe0,
     .last = 0xef,
     .operands = kMemory},
    {.name = "VEX.0F38 E0-EF without 66",
     .expect = Expect::undefined,
     .prefixes = {"c4 e2 60", "c4 e2 62", "c4 e2 63"},
     .first = 0xe0,
     .last = 0xef},
    {.name = "VEX.66.0F38 F0-F1 (MOVBE has no VEX form)",
     .expect = Expect::undefined,
     .prefixes = {"c4 e2 61"},
     .first = 0xf0,
     .last = 0xf1},

    // AVX-VNNI-INT8: VEX.0F38 50/51 under none, F3 and F2 (66 is AVX-VNNI),
    // 128 and 256 bits.
    {.name = "VPDPBUUD/VPDPBSUD/VPDPBSSD (and S)",
     .prefixes = {"c4 e2 70", "c4 e2 74", "c4 e2 72", "c4 e2 76", "c4 e2 73",
                  "c4 e2 77"},
     .first = 0x50,
     .last = 0x51,
     .operands = {"c2", "04 25 08 00 00 00", "41 08"}},
    {.name = "VEX.0F38 52-53 without 66",
     .expect = Expect::undefined,
     .prefixes = {"c4 e2 70", "c4 e2 74", "c4 e2 72", "c4 e2 76", "c4 e2 73",
                  "c4 e2 77"},
     .first = 0x52,
     .last = 0x53,
     .operands = {"c2"}},
    {.name = "VEX.0F38 4F",
     .expect = Expect::undefined,
     .prefixes = {"c4 e2 70", "c4 e2 71", "c4 e2 72", "c4 e2 73"},
     .first = 0x4f,
     .last = 0x4f,
     .operands = {"c2"}},

    // AVX-NE-CONVERT: VEX.F3.0F38 72 (register or memory); VEX.0F38 B0 under
    // every pp and B1 under 66 and F3 (memory only); 128 and 256 bits.
    {.name = "VCVTNEPS2BF16 (VEX)",
     .prefixes = {"c4 e2 7a", "c4 e2 7e"},
     .first = 0x72,
     .last = 0x72,
     .operands = {"c1", "00", "4c 24 08", "05 11 22 33 44"}},
    {.name = "VCVTNEOPH2PS/VCVTNEEPH2PS/VCVTNEEBF162PS/VCVTNEOBF162PS",
     .prefixes = {"c4 e2 78", "c4 e2 7c", "c4 e2 79", "c4 e2 7d", "c4 e2 7a",
                  "c4 e2 7e", "c4 e2 7b", "c4 e2 7f"},
     .first = 0xb0,
     .last = 0xb0},
    {.name = "VBCSTNESH2PS/VBCSTNEBF162PS",
     .prefixes = {"c4 e2 79", "c4 e2 7d", "c4 e2 7a", "c4 e2 7e"},
     .first = 0xb1,
     .last = 0xb1},
    {.name = "VEX.0F38 72 without F3 (the others are EVEX only)",
     .expect = Expect::undefined,
     .prefixes = {"c4 e2 78", "c4 e2 79", "c4 e2 7b"},
     .first = 0x72,
     .last = 0x72,
     .operands = {"c1"}},
    {.name = "VEX.0F38 B1 under none and F2",
     .expect = Expect::undefined,
     .prefixes = {"c4 e2 78", "c4 e2 7b"},
     .first = 0xb1,
     .last = 0xb1},
    {.name = "VEX.0F38 B2",
     .expect = Expect::undefined,
     .prefixes = {"c4 e2 78", "c4 e2 79", "c4 e2 7a", "c4 e2 7b"},
     .first = 0xb2,
     .last = 0xb2},
    {.name = "VEX.0F38 AF without 66",
     .expect = Expect::undefined,
     .prefixes = {"c4 e2 78", "c4 e2 7a", "c4 e2 7b"},
     .first = 0xaf,
     .last = 0xaf},

    // APX SETcc and SETZUcc: EVEX.F2.map4 40-4F, an Eb operand and no
    // immediate; ND (P2 bit 4) picks the zero-upper form, W is ignored.
    {.name = "SETZUcc/SETcc (EVEX map 4, F2)",
     .objdump_knows = false,
     .prefixes = {"62 f4 7f 18", "62 f4 7f 08", "62 f4 ff 18"},
     .first = 0x40,
     .last = 0x4f,
     .operands = {"c0", "44 24 08", "05 11 22 33 44"}},
    {.name = "EVEX map 4 40-4F under F3",
     .expect = Expect::undefined,
     .objdump_knows = false,
     .prefixes = {"62 f4 7e 18"},
     .first = 0x40,
     .last = 0x4f,
     .operands = {"c0"}},
};

struct Case {
  const Row* row;
  Bytes bytes;
};

std::vector<Case> expand(const Row* rows, size_t n) {
  std::vector<Case> out;
  for (const Row* r = rows; r < rows + n; ++r)
    for (const char* prefix : r->prefixes)
      for (unsigned op = r->first; op <= r->last; ++op)
        for (const char* operand : r->operands) {
          Bytes b = hexbytes(prefix);
          b.push_back(static_cast<u8>(op));
          const Bytes tail = hexbytes(operand);
          b.insert(b.end(), tail.begin(), tail.end());
          out.push_back({r, b});
        }
  return out;
}

// Enough NOPs after a string for any instruction objdump may take it for.
constexpr u8 kPad = 0x90;
constexpr size_t kPadCount = INSN_BYTES_LIMIT;

Bytes padded(const Bytes& b) {
  Bytes out = b;
  out.insert(out.end(), kPadCount, kPad);
  return out;
}

// objdump's first instruction of each padded string: one file per string,
// one objdump run over all of them.
std::vector<std::optional<ObjdumpLine>> objdump_first_lines(
    const std::vector<Case>& cases) {
  std::vector<std::optional<ObjdumpLine>> out(cases.size());
  const char* tmp = std::getenv("TMPDIR");
  std::string dir =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/insn_rowsXXXXXX";
  if (!mkdtemp(dir.data())) return out;
  std::string cmd = "cd '" + dir +
                    "' && " TEST_PROGRAM_OBJDUMP
                    " -D -w -b binary -mi386:x86-64";
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string name = "case" + std::to_string(i);
    const Bytes b = padded(cases[i].bytes);
    std::ofstream(dir + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()),
               static_cast<std::streamsize>(b.size()));
    cmd += " " + name;
  }
  if (FILE* p = popen(cmd.c_str(), "r")) {
    // The case whose listing is being read; cases.size() before the first
    // and after a listing of no case.
    size_t current = cases.size();
    char line[4096];
    while (std::fgets(line, sizeof(line), p)) {
      // "caseN:     file format binary" opens each file's listing.
      if (std::strncmp(line, "case", 4) == 0 && std::strstr(line, "format")) {
        char* end = nullptr;
        const unsigned long i = std::strtoul(line + 4, &end, 10);
        current = *end == ':' && i < cases.size() ? i : cases.size();
        continue;
      }
      if (current == cases.size() || out[current]) continue;
      std::optional<ObjdumpLine> l = insn_test::parse_objdump_line(line);
      if (l && l->address == 0) out[current] = l;
    }
    pclose(p);
  }
  for (size_t i = 0; i < cases.size(); ++i)
    unlink((dir + "/case" + std::to_string(i)).c_str());
  rmdir(dir.c_str());
  return out;
}

TEST(InsnObjdumpRows, NewerVexAndEvexRowsHaveObjdumpsLengths) {
  insn_attr_tables_fill();
  const std::vector<Case> cases = expand(kRows, std::size(kRows));
  const std::vector<std::optional<ObjdumpLine>> od = objdump_first_lines(cases);
  ASSERT_EQ(od.size(), cases.size());
  if (FILE* v = popen(TEST_PROGRAM_OBJDUMP " --version", "r")) {
    char line[256];
    if (std::fgets(line, sizeof(line), v)) std::printf("%s", line);
    pclose(v);
  }

  size_t faults = 0;
  std::map<const Row*, size_t> row_faults;
  std::string report;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string fault;
    if (!od[i]) {
      fault = "objdump gave no instruction";
    } else {
      const Bytes b = padded(c.bytes);
      const int room =
          static_cast<int>(std::min<size_t>(b.size(), INSN_BYTES_LIMIT));
      insn in;
      const int err = insn_decode(&in, b.data(), room, INSN_MODE_64);
      const int written = static_cast<int>(c.bytes.size());
      const bool od_decodes = !od[i]->bad();
      char buf[96];
      if (c.row->expect == Expect::defined) {
        // objdump's length where it knows the row, else the published one.
        const int expected = od_decodes ? od[i]->length : written;
        if (c.row->objdump_knows && !od_decodes)
          fault = "objdump does not decode it";
        else if (expected != written)
          fault = "the table's bytes are not one instruction";
        else if (err != 0 || in.length != expected) {
          std::snprintf(buf, sizeof(buf), "decoder %d (%d), expected %d",
                        err ? 0 : in.length, err, expected);
          fault = buf;
        }
      } else {
        if (od_decodes)
          fault = "objdump decodes it";
        else if (err != INSN_EINVAL) {
          std::snprintf(buf, sizeof(buf), "decoder gives length %d (%d)",
                        err ? 0 : in.length, err);
          fault = buf;
        }
      }
    }
    if (fault.empty()) continue;
    ++faults;
    // The first few of each row.
    if (++row_faults[c.row] <= 3)
      report += "  " + std::string(c.row->name) + ": " + hex(c.bytes) + "-> " +
                fault + (od[i] ? " [objdump: " + od[i]->text + "]" : "") + "\n";
  }
  for (const auto& [row, n] : row_faults)
    report +=
        "  " + std::string(row->name) + ": " + std::to_string(n) + " faulty\n";
  EXPECT_EQ(faults, 0u) << cases.size() << " byte strings\n" << report;
}

}  // namespace
