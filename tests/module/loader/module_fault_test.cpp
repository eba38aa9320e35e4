// A module whose code faults ends the module host's program with its
// documented status for a failed module, 1, and one line that names the
// signal and where in the module it struck (the module's name with its
// unprintable bytes escaped), after what the program printed before, never
// by the signal itself: copies of the test module whose init
// begins with a faulting instruction, signed again with a throwaway key,
// loaded after another module.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "modelf.h"
#include "support.h"

namespace {

// The test module's object and where init's code begins in it: in .text,
// the module's first allocated section, whose offsets are the module's, and
// with no relocated field in its first 16 bytes.
struct InitCode {
  std::vector<uint8_t> body;
  size_t at;       // in the object
  uint64_t entry;  // in the module
};
void find_init(InitCode* out) {
  out->body = kmodtest::module_body(kmodtest::read_file(TESTMOD_KO));
  std::string err;
  const auto obj = modelf::Object::parse(out->body, &err);
  ASSERT_TRUE(obj) << err;
  const int init = obj->find_symbol("init_module");
  ASSERT_GT(init, 0);
  const modelf::Symbol& entry = obj->symbols()[init];
  ASSERT_EQ(obj->sections()[entry.shndx].name, ".text");
  for (size_t i = 1; i < entry.shndx; ++i)
    ASSERT_FALSE(obj->sections()[i].flags & modelf::SHF_ALLOC);
  for (const modelf::Rela& r : obj->relocations(entry.shndx))
    ASSERT_TRUE(r.offset + 4 <= entry.value || r.offset >= entry.value + 16);
  out->at = obj->sections()[entry.shndx].offset + entry.value;
  out->entry = entry.value;
}

TEST(ModuleFaults, ProgramEndsWithItsStatusAndNamesTheSignal) {
  InitCode init;
  ASSERT_NO_FATAL_FAILURE(find_init(&init));
  const auto& body = init.body;
  const size_t code = init.at;

  struct Case {
    const char* label;
    std::vector<uint8_t> code;
    uint64_t at;  // the faulting instruction, from init
    const char* signal;
    const char* name = "testmod";   // the module's, as long as testmod
    const char* shown = "testmod";  // as the line names it
  };
  const Case cases[] = {
      {"load from address 0",
       {0x8b, 0x04, 0x25, 0, 0, 0, 0},
       0,
       "11 (SIGSEGV)"},
      {"ud2", {0x0f, 0x0b}, 0, "4 (SIGILL)"},
      {"int3", {0xcc}, 1, "5 (SIGTRAP)"},  // reported after it
      {"divide by zero", {0x31, 0xc9, 0xf7, 0xf1}, 2, "8 (SIGFPE)"},
      // pushfq; orl $0x40000,(%rsp); popfq; mov 1(%rsp),%eax: the handler
      // starts with alignment checking on.
      {"unaligned load with AC set",
       {0x9c, 0x81, 0x0c, 0x24, 0, 0, 0x04, 0, 0x9d, 0x8b, 0x44, 0x24, 0x01},
       9,
       "7 (SIGBUS)"},
      // movabs $0x8000000000000000,%rbp; mov (%rbp),%eax
      {"non-canonical load",
       {0x48, 0xbd, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x8b, 0x45, 0},
       10,
       "7 (SIGBUS)"},
      // The module's name from the file, its unprintable bytes escaped.
      {"load from address 0 in a module named with an escape and a "
       "backslash",
       {0x8b, 0x04, 0x25, 0, 0, 0, 0},
       0,
       "11 (SIGSEGV)",
       "te\x1bt\\od",
       "te\\x1bt\\x5cod"},
      // Calls itself until the stack runs out: the handler has a stack of
      // its own.
      {"stack overflow", {0xe8, 0xfb, 0xff, 0xff, 0xff}, 0, "11 (SIGSEGV)"},
  };
  const std::string dir = kmodtest::temp_dir(), dep = dir + "/testmod3.ko";
  kmodtest::write_file(dep, kmodtest::sign_with_test_key(kmodtest::module_body(
                                kmodtest::read_file(TESTMOD3_KO))));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto copy = body;
    std::copy(c.code.begin(), c.code.end(), copy.begin() + code);
    kmodtest::rename_module(copy, c.name);
    const std::string path = dir + "/faulting.ko";
    kmodtest::write_file(path, kmodtest::sign_with_test_key(copy));
    // A bounded stack, whatever the caller's limit.
    const auto r = kmodtest::run("ulimit -s 8192; " + std::string(MODHOST_CLI) +
                                 " --cert " + kmodtest::test_key().cert +
                                 " --dep " + dep + " " + path);
    EXPECT_EQ(r.status, 1) << r.out;
    char place[64];
    std::snprintf(place, sizeof place, " at %s+%#llx, address ", c.shown,
                  static_cast<unsigned long long>(init.entry + c.at));
    const size_t loaded = r.out.find("modhost: loaded testmod3\n");
    EXPECT_NE(loaded, std::string::npos) << r.out;
    EXPECT_NE(
        r.out.find(std::string("modhost: fatal signal ") + c.signal + place,
                   loaded),
        std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  }
}

// A run that hangs fails at its time limit, with a line that says so, and
// nothing it started goes on: a module host whose module's init never
// returns, started by a shell the runner's own shell started.
TEST(ModuleFaults, AHungProgramIsKilledAtItsTimeLimit) {
  InitCode init;
  ASSERT_NO_FATAL_FAILURE(find_init(&init));
  auto copy = init.body;
  copy[init.at] = 0xeb;  // jmp .
  copy[init.at + 1] = 0xfe;
  const std::string path = kmodtest::temp_dir() + "/spinning.ko";
  kmodtest::write_file(path, kmodtest::sign_with_test_key(copy));
  const auto start = std::chrono::steady_clock::now();
  const auto r = kmodtest::run(
      "sh -c 'echo $$; exec " + std::string(MODHOST_CLI) + " --cert " +
          kmodtest::test_key().cert + " " + path + "'; true",
      2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(r.status, -1) << r.out;
  EXPECT_NE(r.out.find("\nkmodtest: killed after 2 s, its time limit: sh -c"),
            std::string::npos)
      << r.out;
  // The module host (its shell's pid, which it took over) is gone, or dead
  // and waiting to be reaped.
  const pid_t host = static_cast<pid_t>(std::atol(r.out.c_str()));
  ASSERT_GT(host, 0) << r.out;
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    std::ifstream f("/proc/" + std::to_string(host) + "/stat");
    std::string pid, comm, state;
    gone = !(f >> pid >> comm >> state) || state == "Z" || state == "X";
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "process " << host << " still runs";
}

}  // namespace
