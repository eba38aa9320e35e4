// The module host running the test modules: init and exit, port I/O and
// cli/sti reaching the emulation, parameters from the command line, exports
// resolving for a second module, refusal of unresolved imports, failure of
// init, parameters in sysfs, the place of sections without bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "kcore/errno.h"
#include "kcore/printk.h"
#include "modelf.h"
#include "modhost.h"
#include "register_file.h"
#include "support.h"

namespace {

class TestmodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    modhost::reset();
    modhost::set_certificate(KMOD_CERT);
  }
  void TearDown() override { modhost::reset(); }
  void expect_clean() {
    EXPECT_TRUE(modhost::violations().empty()) << modhost::violations().front();
  }
  modhost::RegisterFile dev{0x300, 16};
};

TEST_F(TestmodTest, InitDoesPortIoAndExitRuns) {
  dev.at(0x308) = 0x5a;
  dev.at(0x30a) = 0x34;
  dev.at(0x30b) = 0x12;
  hw::sim::reset();  // empties the log of unbound ports
  hw::sim::bind_ports(0x300, 16, &dev);
  auto r = modhost::load(TESTMOD_KO);
  ASSERT_NE(r.module, nullptr) << r.message;
  // outb/outw/outl of init reached the device, inb/inw read them back.
  EXPECT_EQ(dev.at(0x300), 42);
  EXPECT_EQ(dev.at(0x302) | dev.at(0x303) << 8, 0x1234);
  EXPECT_EQ(dev.at(0x304) | dev.at(0x305) << 8 | dev.at(0x306) << 16 |
                u32{dev.at(0x307)} << 24,
            0xdeadbeefu);
  EXPECT_TRUE(modhost::log_contains(
      "testmod: base 0x300 answer 42 echo 42 word 0x1234"));
  // insb read port 0x308 four times, outsb wrote what it read to 0x309.
  int ins = 0, outs = 0;
  for (const auto& a : dev.accesses()) {
    if (a.port == 0x308 && !a.write) ++ins;
    if (a.port == 0x309 && a.write) {
      ++outs;
      EXPECT_EQ(a.value, 0x5au);
    }
  }
  EXPECT_EQ(ins, 4);
  EXPECT_EQ(outs, 4);
  // insw read two words at 0x30a; outsl wrote them as one dword at 0x30c.
  EXPECT_EQ(dev.at(0x30c) | dev.at(0x30d) << 8 | dev.at(0x30e) << 16 |
                u32{dev.at(0x30f)} << 24,
            0x12341234u);
  // The immediate-port forms reach ports nobody serves.
  const auto& unbound = hw::sim::unbound_log();
  ASSERT_EQ(unbound.size(), 2u);
  EXPECT_TRUE(unbound[0].write && unbound[0].port == 0x80 &&
              unbound[0].value == 0x55 && unbound[0].size == 1);
  EXPECT_TRUE(!unbound[1].write && unbound[1].port == 0x84);
  // cli and sti in the module changed the thread's interrupt state and
  // left it on.
  EXPECT_TRUE(modhost::local_irqs_enabled());

  auto* add = r.module->sym<int(int)>("testmod_add");
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add(8), 50);
  EXPECT_EQ(*r.module->sym<int>("testmod_calls"), 1);
  // Its debug record is off until switched on.
  EXPECT_FALSE(modhost::log_contains("testmod: add"));
  ASSERT_EQ(r.module->debug_records().size(), 1u);
  EXPECT_STREQ(r.module->debug_records()[0]->modname, "testmod");
  EXPECT_STREQ(r.module->debug_records()[0]->function, "testmod_add");
  EXPECT_EQ(modhost::dyndbg_set("testmod", "testmod_add", true), 1);
  EXPECT_EQ(add(1), 43);
  EXPECT_TRUE(modhost::log_contains("testmod: add 1 gives 43"));

  EXPECT_EQ(modhost::unload(r.module), 0);
  EXPECT_TRUE(modhost::log_contains("testmod: exit after 2 calls"));
  EXPECT_EQ(modhost::live_allocations(), 0u);
  EXPECT_TRUE(modhost::modules().empty());
  expect_clean();
}

TEST_F(TestmodTest, ExportsResolveForSecondModule) {
  auto first = modhost::load(TESTMOD_KO);
  ASSERT_NE(first.module, nullptr) << first.message;
  ASSERT_EQ(first.module->exports().size(), 2u);
  EXPECT_EQ(first.module->exports()[0].first, "testmod_add");
  EXPECT_EQ(first.module->exports()[0].second,
            reinterpret_cast<uintptr_t>(first.module->symbol("testmod_add")));
  EXPECT_EQ(first.module->exports()[1].first, "testmod_calls");

  auto second = modhost::load(TESTMOD2_KO);
  ASSERT_NE(second.module, nullptr) << second.message;
  EXPECT_TRUE(modhost::log_contains("testmod2: add gives 43 after 1 calls"));
  EXPECT_EQ(second.module->uses(), std::vector<std::string>{"testmod"});
  // The first cannot go while the second uses it.
  EXPECT_EQ(modhost::unload(first.module), -EBUSY);
  EXPECT_EQ(modhost::unload(second.module), 0);
  EXPECT_EQ(modhost::unload(first.module), 0);
  expect_clean();
}

TEST_F(TestmodTest, UnresolvedImportsAreNamed) {
  auto r = modhost::load(TESTMOD2_KO);
  EXPECT_EQ(r.module, nullptr);
  EXPECT_EQ(r.error, -ENOENT);
  EXPECT_NE(r.message.find("testmod_add"), std::string::npos) << r.message;
  EXPECT_NE(r.message.find("testmod_calls"), std::string::npos) << r.message;
  EXPECT_TRUE(modhost::modules().empty());
}

TEST_F(TestmodTest, FailedInitLeavesNothingLoaded) {
  modhost::fail_allocation(1);  // init's kzalloc
  auto r = modhost::load(TESTMOD_KO);
  EXPECT_EQ(r.module, nullptr);
  EXPECT_EQ(r.error, -ENOMEM);
  EXPECT_TRUE(modhost::modules().empty());
  EXPECT_FALSE(modhost::sysfs_exists("module/testmod"));
  // Nothing of the failed module runs at unload time; a fresh load works.
  auto again = modhost::load(TESTMOD_KO);
  EXPECT_NE(again.module, nullptr) << again.message;
}

TEST_F(TestmodTest, ParametersInSysfsFollowTheirMode) {
  auto r = modhost::load(TESTMOD_KO, {"io_base=0x300", "answer=-3"});
  ASSERT_NE(r.module, nullptr) << r.message;
  std::string v;
  EXPECT_EQ(modhost::sysfs_read("module/testmod/parameters/io_base", &v), 4);
  EXPECT_EQ(v, "768\n");
  EXPECT_EQ(modhost::sysfs_write("module/testmod/parameters/io_base", "1"),
            -EACCES);  // 0444
  EXPECT_EQ(modhost::sysfs_write("module/testmod/parameters/answer", "5\n"),
            2);  // 0644
  EXPECT_EQ(modhost::sysfs_read("module/testmod/parameters/answer", &v), 2);
  EXPECT_EQ(v, "5\n");
  EXPECT_EQ(modhost::sysfs_mode("module/testmod/parameters/answer"), 0644);
}

// Sections without bytes have their place in the module like any other:
// a pointer to a symbol in one is relocated into the module at the
// section's alignment, never to 0, also where the section before it ends
// off that alignment. The fixture's last allocated bytes are a
// page-aligned page, whose end marker lies one past them, and an empty
// section after it, whose marker shares that address and still lies inside
// the module's mapping. Nothing is written into the page or past it.
TEST_F(TestmodTest, EmptySectionsHaveTheirPlace) {
  std::string err;
  auto obj = modelf::Object::parse(
      kmodtest::module_body(kmodtest::read_file(TESTMOD3_KO)), &err);
  ASSERT_TRUE(obj) << err;
  const auto& secs = obj->sections();
  const int page = obj->find_section(".tail.page");
  ASSERT_GT(page, 0);
  ASSERT_EQ(secs[page].size, 4096u);
  bool tail_follows = false;
  for (size_t i = page + 1; i < secs.size(); ++i) {
    if (!(secs[i].flags & modelf::SHF_ALLOC)) continue;
    ASSERT_EQ(secs[i].size, 0u) << secs[i].name << " follows the page";
    tail_follows |= secs[i].name == ".tail.empty";
  }
  ASSERT_TRUE(tail_follows);
  const int aligned = obj->find_section(".data.empty64");
  ASSERT_GT(aligned, 1);
  ASSERT_EQ(secs[aligned - 1].name, ".data.odd");

  auto r = modhost::load(TESTMOD3_KO);
  ASSERT_NE(r.module, nullptr) << r.message;
  const modhost::Module& m = *r.module;
  ASSERT_NE((reinterpret_cast<uintptr_t>(m.symbol("odd_byte")) + 1) % 64, 0u);
  struct Case {
    const char* pointer;
    const char* target;
    uintptr_t align;
    bool past_end;  // may lie one past the mapping's last byte
  };
  const Case cases[] = {
      {"p_empty", "empty_arr", 1, false},
      {"p_empty_aligned", "empty_aligned", 64, false},
      {"p_page_stop", "page_stop", 4096, true},
      {"p_tail", "tail_mark", 4096, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer);
    ASSERT_NE(m.sym<uintptr_t>(c.pointer), nullptr);
    const uintptr_t p = *m.sym<uintptr_t>(c.pointer);
    EXPECT_EQ(p, reinterpret_cast<uintptr_t>(m.symbol(c.target)));
    EXPECT_EQ(p % c.align, 0u) << std::hex << std::showbase << p;
    EXPECT_TRUE(m.contains(p) || (c.past_end && p == m.base() + m.size()))
        << std::hex << std::showbase << p << " outside " << m.base() << "+"
        << m.size();
  }
  const auto* start = m.sym<const uint8_t>("page_start");
  ASSERT_TRUE(start && m.contains(reinterpret_cast<uintptr_t>(start)));
  EXPECT_EQ(*m.sym<const uint8_t*>("p_page_stop"), start + 4096);
  EXPECT_EQ(*m.sym<uintptr_t>("p_tail"), *m.sym<uintptr_t>("p_page_stop"));
  const auto* end = reinterpret_cast<const uint8_t*>(m.base() + m.size());
  EXPECT_TRUE(std::all_of(start, end, [](uint8_t b) { return !b; }));
  EXPECT_EQ(modhost::unload(r.module), 0);
}

// An empty section has an alignment all the same, which the loader
// checks: a copy whose .data.empty takes 3, signed again, is refused.
TEST_F(TestmodTest, EmptySectionWithABadAlignmentIsRefused) {
  auto body = kmodtest::module_body(kmodtest::read_file(TESTMOD3_KO));
  std::string err;
  auto obj = modelf::Object::parse(body, &err);
  ASSERT_TRUE(obj) << err;
  const int empty = obj->find_section(".data.empty");
  ASSERT_GT(empty, 0);
  ASSERT_EQ(obj->sections()[empty].size, 0u);
  uint64_t shoff;
  std::memcpy(&shoff, body.data() + 0x28, sizeof shoff);
  const uint64_t three = 3;
  std::memcpy(body.data() + shoff + 64 * empty + 48, &three, sizeof three);
  const std::string path = kmodtest::temp_dir() + "/aligned-3.ko";
  kmodtest::write_file(path, kmodtest::sign_with_test_key(body));
  modhost::set_certificate(kmodtest::test_key().cert);
  auto r = modhost::load(path);
  EXPECT_EQ(r.module, nullptr);
  EXPECT_EQ(r.error, -ENOEXEC);
  EXPECT_NE(r.message.find("section .data.empty has a bad alignment"),
            std::string::npos)
      << r.message;
  EXPECT_TRUE(modhost::modules().empty());
}

// The command-line program: parameters given as name=value reach the
// module before its init runs; bad values and unknown names are handled as
// the kernel core does. A module given with --dep loads first, and each
// module is named as it loads and, users first, as it unloads.
TEST(ModhostProgram, SetsParametersFromItsCommandLine) {
  const std::string cli = MODHOST_CLI;
  const std::string cert = std::string(" --cert ") + KMOD_CERT;
  struct Case {
    std::string args;
    int status;
    std::vector<std::string> expect;  // in this order
  };
  const Case cases[] = {
      {" --ports 0x200:16 " + std::string(TESTMOD_KO) +
           " io_base=0x200 answer=7",
       0,
       {"testmod: base 0x200 answer 7 echo 7 word 0x1234"}},
      {" --ports 0x300:16 " + std::string(TESTMOD_KO) + " answer=abc",
       1,
       {"'abc' invalid for parameter 'answer'"}},
      {" --ports 0x300:16 " + std::string(TESTMOD_KO) + " nosuch=1",
       0,
       {"unknown parameter 'nosuch' ignored"}},
      {" --ports 0x300:16 --dep " + std::string(TESTMOD_KO) + " " + TESTMOD2_KO,
       0,
       {"modhost: loaded testmod\n", "testmod2: add gives 43 after 1 calls",
        "modhost: loaded testmod2\n", "modhost: unloaded testmod2\n",
        "modhost: unloaded testmod\n"}},
      {' ' + std::string(TESTMOD2_KO),
       1,
       {"unresolved symbols: testmod_add, testmod_calls"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = kmodtest::run(cli + cert + c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(kmodtest::first_missing_in_order(r.out, c.expect), "") << r.out;
    EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;
  }
}

// Names the program takes from a module file reach its output with their
// unprintable bytes (and backslashes) escaped: copies of the test module
// with a name changed, signed again with a throwaway key.
TEST(ModhostProgram, PrintsNamesFromTheFileEscaped) {
  const auto body = kmodtest::module_body(kmodtest::read_file(TESTMOD_KO));
  const std::string dir = kmodtest::temp_dir();
  struct Case {
    const char* label;
    std::function<void(std::vector<uint8_t>&)> edit;
    int status;
    std::vector<std::string> expect;  // in this order
  };
  const Case cases[] = {
      {"the module's name",
       [](std::vector<uint8_t>& obj) {
         kmodtest::rename_module(obj, "te\x1bt\\od");
       },
       0,
       {"modhost: loaded te\\x1bt\\x5cod\n",
        "modhost: unloaded te\\x1bt\\x5cod\n"}},
      {"an import's name",
       [](std::vector<uint8_t>& obj) {
         kmodtest::rename_symbol(obj, "_printk", "_pr\x01ntk");
       },
       1,
       {"<4>testmod: Unknown symbol _pr\\x01ntk (err -2)\n",
        "modhost: testmod: unresolved symbols: _pr\\x01ntk\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto obj = body;
    c.edit(obj);
    const std::string path = dir + "/renamed.ko";
    kmodtest::write_file(path, kmodtest::sign_with_test_key(obj));
    auto r =
        kmodtest::run(std::string(MODHOST_CLI) + " --cert " +
                      kmodtest::test_key().cert + " --ports 0x300:16 " + path);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(kmodtest::first_missing_in_order(r.out, c.expect), "") << r.out;
    EXPECT_EQ(r.out.find_first_of("\x01\x1b"), std::string::npos) << r.out;
  }
}

}  // namespace
