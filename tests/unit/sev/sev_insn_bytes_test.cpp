// objdump reads the boot64 build of each SEV platform operation: the
// instruction it names must be there with its exact bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_programs.h"

namespace {

struct Insn {
  std::string bytes;     // as objdump prints them, e.g. "f3 0f 01 d9"
  std::string mnemonic;  // objdump's name for them
};

// Wanted bytes may stop after the opcode, where register choices follow.
bool matches(const Insn& got, const Insn& want) {
  return got.mnemonic == want.mnemonic &&
         got.bytes.compare(0, want.bytes.size(), want.bytes) == 0;
}

// The instructions of one function, from objdump -d.
std::vector<Insn> disassemble(const std::string& function) {
  const std::string cmd = std::string(TEST_PROGRAM_OBJDUMP) + " -d" +
                          " --disassemble=" + function + " " +
                          SEV_INSN_PROBE_OBJ + " 2>&1";
  std::vector<Insn> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  // "   4:\tf3 0f 01 d9          \tvmgexit": address, bytes, instruction.
  char buf[512];
  while (fgets(buf, sizeof buf, p)) {
    const std::string s(buf);
    const size_t tab1 = s.find('\t');
    const size_t tab2 = s.find('\t', tab1 + 1);
    if (tab1 == std::string::npos || tab2 == std::string::npos || tab1 == 0 ||
        s[tab1 - 1] != ':')
      continue;
    std::string bytes = s.substr(tab1 + 1, tab2 - tab1 - 1);
    while (!bytes.empty() && bytes.back() == ' ') bytes.pop_back();
    const size_t end = s.find_first_of(" \n", tab2 + 1);
    out.push_back({bytes, s.substr(tab2 + 1, end - tab2 - 1)});
  }
  pclose(p);
  return out;
}

struct Expected {
  const char* function;
  std::vector<Insn> insns;  // each must appear, in this order
};
void PrintTo(const Expected& c, std::ostream* os) { *os << c.function; }

class SevInsnBytes : public ::testing::TestWithParam<Expected> {};

TEST_P(SevInsnBytes, ObjdumpFindsTheInstructions) {
  const Expected& e = GetParam();
  const std::vector<Insn> got = disassemble(e.function);
  ASSERT_FALSE(got.empty()) << "objdump found no " << e.function;
  size_t at = 0;
  for (const Insn& want : e.insns) {
    while (at < got.size() && !matches(got[at], want)) ++at;
    EXPECT_LT(at, got.size()) << want.mnemonic << " (" << want.bytes
                              << ") not found in order in " << e.function;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Operations, SevInsnBytes,
    ::testing::Values(
        Expected{"probe_vmgexit", {{"f3 0f 01 d9", "vmgexit"}}},
        // The carry flag is taken right after the instruction.
        Expected{"probe_pvalidate",
                 {{"f2 0f 01 ff", "pvalidate"}, {"0f 92", "setb"}}},
        Expected{"probe_rmpadjust", {{"f3 0f 01 fe", "rmpadjust"}}},
        // call_pending set, VMGEXIT, then the exchange (XCHG with a memory
        // operand, 86 /r, is always locked).
        Expected{"probe_svsm_vmgexit",
                 {{"c6", "movb"}, {"f3 0f 01 d9", "vmgexit"}, {"86", "xchg"}}},
        Expected{"probe_irq_save_restore",
                 {{"9c", "pushf"}, {"fa", "cli"}, {"fb", "sti"}}}),
    [](const auto& info) { return std::string(info.param.function); });

}  // namespace
