// The module finaliser refuses malformed module objects with a message per
// fault and a non-zero exit, and makes its signing key private.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "support.h"
#include "test_programs.h"

namespace {

// Runs the finaliser as a separate program and judges it by exit status, output text and the files
// it leaves. The refusal test starts from one good object and varies either the bytes or the
// arguments, then passes each variant through the same two paths in a temporary directory. The
// altered copies come from replaced, which overwrites the first match in place: both texts must
// have the same length, as "intree=Y" and "intrex=Y" do, so that no offset in the object moves.
// The key test runs genkey twice on the same paths and compares the results.
std::vector<uint8_t> replaced(std::vector<uint8_t> obj, const std::string& from,
                              const std::string& to) {
  auto it = std::search(obj.begin(), obj.end(), from.begin(), from.end());
  // A text that is absent fails the test but does not stop it: the object comes back unchanged.
  EXPECT_NE(it, obj.end()) << from;
  if (it != obj.end()) std::copy(to.begin(), to.end(), it);
  return obj;
}

TEST(Modfinal, RefusesMalformedModules) {
  const auto obj = kmodtest::read_file(TESTMOD_OBJ);
  const std::string dir = kmodtest::temp_dir();
  // With no name on the list, the imports of the otherwise good object become the fault.
  kmodtest::write_file(dir + "/empty.list", {});
  struct Case {
    const char* label;
    std::vector<uint8_t> object;
    std::string name;
    std::string imports;
    std::vector<std::string> messages;  // empty: accepted
  };
  const Case cases[] = {
      {"good", obj, "testmod", KMOD_INTERFACE_LIST, {}},
      {"imports",
       obj,
       "testmod",
       dir + "/empty.list",
       {"imports outside the kernel-core interface:", " _printk",
        " __x86_return_thunk"}},
      {"name",
       obj,
       "other",
       KMOD_INTERFACE_LIST,
       {".modinfo name \"testmod\" is not \"other\"",
        "__this_module names \"testmod\", not \"other\""}},
      {"vermagic",
       replaced(obj, "7.0.14-44", "7.0.15-44"),
       "testmod",
       KMOD_INTERFACE_LIST,
       {".modinfo vermagic \"7.0.15-44-morlane SMP preempt mod_unload \""}},
      {"order",
       replaced(obj, "intree=Y", "intrex=Y"),
       "testmod",
       KMOD_INTERFACE_LIST,
       {"found \"intrex\" where \"intree\" belongs", "intree is not Y"}},
      {"parmtype",
       replaced(obj, "parmtype=answer", "parmtyp2=answer"),
       "testmod",
       KMOD_INTERFACE_LIST,
       {"parameter answer has no parmtype"}},
      {"export",
       replaced(obj, "testmod_calls", "testmod_callz"),
       "testmod",
       KMOD_INTERFACE_LIST,
       {"export testmod_callz does not point at the global symbol"}},
      {"not elf",
       std::vector<uint8_t>(64, 0x7f),
       "testmod",
       KMOD_INTERFACE_LIST,
       {"not an ELF file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string in = dir + "/in.o", out = dir + "/out.ko";
    // The cases share one output path, so the file left by the accepted case would otherwise make
    // the next refusal look as if it had written output.
    std::remove(out.c_str());
    kmodtest::write_file(in, c.object);
    auto r = kmodtest::run(
        std::string(MODFINAL) + " finalise --name " + c.name + " --in " + in +
        " --out " + out + " --key " + kmodtest::test_key().key + " --cert " +
        kmodtest::test_key().cert + " --imports " + c.imports);
    struct stat st;
    if (c.messages.empty()) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(stat(out.c_str(), &st), 0);
    } else {
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_NE(stat(out.c_str(), &st), 0) << "no output on refusal";
      // Each text is searched for from the start of the output, so their order is not checked.
      for (const auto& m : c.messages)
        EXPECT_NE(r.out.find(m), std::string::npos) << r.out;
    }
  }
}

TEST(Modfinal, GeneratedKeyIsPrivateAndNotPrinted) {
  const std::string dir = kmodtest::temp_dir();
  const std::string key = dir + "/k.pem", cert = dir + "/c.pem";
  auto r = kmodtest::run(std::string(MODFINAL) + " genkey --key " + key +
                         " --cert " + cert);
  ASSERT_EQ(r.status, 0) << r.out;
  // The PEM header line of a private key contains this word, so its absence shows that the key was
  // not echoed.
  EXPECT_EQ(r.out.find("PRIVATE"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600, read and write for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto k = kmodtest::read_file(key);
  // A second run keeps the existing key.
  ASSERT_EQ(kmodtest::run(std::string(MODFINAL) + " genkey --key " + key +
                          " --cert " + cert)
                .status,
            0);
  EXPECT_EQ(kmodtest::read_file(key), k);
  // openssl must be able to parse the certificate as it stands after the second run.
  auto check =
      kmodtest::run(TEST_PROGRAM_OPENSSL " x509 -noout -subject -in " + cert);
  EXPECT_EQ(check.status, 0) << check.out;
}

}  // namespace
