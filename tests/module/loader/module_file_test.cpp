// Checks of every module file the build makes, against independent tools:
// readelf for the .modinfo order, kmod's modinfo for the metadata and the
// signer, openssl for the signature; and the module host's refusal of
// damaged, unsigned and foreign-version copies.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "modelf.h"
#include "modhost.h"
#include "support.h"
#include "test_programs.h"

namespace {

using kmodtest::read_file;
using kmodtest::run;

constexpr char kVermagic[] = "7.0.14-44-morlane SMP preempt mod_unload ";

struct ModuleFile {
  std::string name, path;
  std::vector<std::string> keys;  // expected .modinfo key order; may be empty
};

// Shown as its name in test listings.
void PrintTo(const ModuleFile& m, std::ostream* os) { *os << m.name; }

std::vector<ModuleFile> module_files() {
  std::vector<ModuleFile> out;
  std::ifstream f(KMOD_LIST_FILE);
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream fields(line);
    ModuleFile m;
    std::string keys;
    std::getline(fields, m.name, '\t');
    std::getline(fields, m.path, '\t');
    std::getline(fields, keys);
    std::istringstream k(keys);
    for (std::string w; k >> w;) m.keys.push_back(w);
    if (!m.name.empty()) out.push_back(m);
  }
  return out;
}

class ModuleFileTest : public ::testing::TestWithParam<ModuleFile> {
 protected:
  void SetUp() override {
    modhost::reset();
    modhost::set_certificate(KMOD_CERT);
  }
  void TearDown() override { modhost::reset(); }
};

// readelf lists the .modinfo texts in file order: the keys appear as the
// module gives them, end with the build's keys, and the version magic is
// exact (trailing blank included).
TEST_P(ModuleFileTest, ModinfoKeysInOrder) {
  const auto& m = GetParam();
  auto r = run(TEST_PROGRAM_READELF " -p .modinfo " + m.path);
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> keys;
  std::string vermagic;
  std::istringstream lines(r.out);
  for (std::string l; std::getline(lines, l);) {
    auto b = l.find("]  ");
    if (l.find("[") == std::string::npos || b == std::string::npos) continue;
    std::string text = l.substr(b + 3);
    auto eq = text.find('=');
    ASSERT_NE(eq, std::string::npos) << text;
    keys.push_back(text.substr(0, eq));
    if (keys.back() == "vermagic") vermagic = text.substr(eq + 1);
  }
  if (!m.keys.empty()) {
    EXPECT_EQ(keys, m.keys);
  }
  ASSERT_GE(keys.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 5, keys.end()),
            (std::vector<std::string>{"depends", "intree", "name", "retpoline",
                                      "vermagic"}));
  EXPECT_EQ(vermagic, kVermagic);
}

// kmod's modinfo reads the file: its name, the version magic and the
// signature (kind PKCS#7, signer = the certificate's common name).
TEST_P(ModuleFileTest, KmodModinfoShowsNameAndSigner) {
  const auto& m = GetParam();
  auto cn =
      run(TEST_PROGRAM_OPENSSL " x509 -noout -subject -nameopt multiline -in " +
          std::string(KMOD_CERT));
  ASSERT_EQ(cn.status, 0) << cn.out;
  auto at = cn.out.find("commonName");
  ASSERT_NE(at, std::string::npos) << cn.out;
  std::string signer = cn.out.substr(cn.out.find("= ", at) + 2);
  signer = signer.substr(0, signer.find('\n'));

  auto r = run(TEST_PROGRAM_MODINFO " " + m.path);
  ASSERT_EQ(r.status, 0) << r.out;
  auto field = [&](const std::string& k) {
    std::istringstream lines(r.out);
    for (std::string l; std::getline(lines, l);)
      if (l.rfind(k + ":", 0) == 0) {
        auto v = l.find_first_not_of(' ', k.size() + 1);
        return v == std::string::npos ? std::string() : l.substr(v);
      }
    return std::string("<missing>");
  };
  EXPECT_EQ(field("name"), m.name);
  EXPECT_EQ(field("vermagic"), std::string(kVermagic));
  EXPECT_EQ(field("sig_id"), "PKCS#7");
  EXPECT_EQ(field("signer"), signer);
}

// The appended block: descriptor bytes as specified, and openssl verifies
// the PKCS#7 block against the build certificate over the file without
// the block.
TEST_P(ModuleFileTest, SignatureVerifiesWithOpenssl) {
  const auto& m = GetParam();
  auto file = read_file(m.path);
  const std::string magic = "~Module signature appended~\n";
  ASSERT_GT(file.size(), magic.size() + 12);
  ASSERT_EQ(
      std::string(file.end() - static_cast<long>(magic.size()), file.end()),
      magic);
  const uint8_t* d = file.data() + file.size() - magic.size() - 12;
  EXPECT_EQ(std::vector<uint8_t>(d, d + 8),
            (std::vector<uint8_t>{0, 0, 2, 0, 0, 0, 0, 0}));
  const size_t len = (size_t{d[8]} << 24) | (size_t{d[9]} << 16) |
                     (size_t{d[10]} << 8) | d[11];
  auto body = kmodtest::module_body(file);
  ASSERT_EQ(body.size() + len + 12 + magic.size(), file.size());
  std::string dir = kmodtest::temp_dir();
  kmodtest::write_file(dir + "/body", body);
  kmodtest::write_file(
      dir + "/sig", std::vector<uint8_t>(
                        file.begin() + static_cast<long>(body.size()),
                        file.begin() + static_cast<long>(body.size() + len)));
  auto r = run(TEST_PROGRAM_OPENSSL " cms -verify -binary -inform DER -in " +
               dir + "/sig -content " + dir + "/body -certfile " + KMOD_CERT +
               " -nointern -noverify -out /dev/null");
  EXPECT_EQ(r.status, 0) << r.out;
}

// Copies the kernel core must not accept: one flipped byte, no signature,
// another version magic (properly signed, so only the magic is wrong), one
// with an unprintable byte.
TEST_P(ModuleFileTest, HostRefusesBadCopies) {
  const auto& m = GetParam();
  auto file = read_file(m.path);
  auto body = kmodtest::module_body(file);
  std::string dir = kmodtest::temp_dir();

  auto flipped = file;
  flipped[body.size() / 2] ^= 0x01;

  auto foreign_body = body;
  const std::string release = "7.0.14-44-morlane";
  auto it = std::search(foreign_body.begin(), foreign_body.end(),
                        release.begin(), release.end());
  ASSERT_NE(it, foreign_body.end());
  it[8] = '5';  // 7.0.14-45-morlane
  auto foreign = kmodtest::sign_with_test_key(foreign_body);
  it[8] = '\x1b';
  auto unprintable = kmodtest::sign_with_test_key(foreign_body);

  struct Case {
    const char* label;
    std::vector<uint8_t> bytes;
    std::string cert;
    const char* message;
  };
  const Case cases[] = {
      {"flipped", flipped, KMOD_CERT, "does not verify"},
      {"unsigned", body, KMOD_CERT, "no module signature"},
      {"foreign", foreign, kmodtest::test_key().cert,
       "version magic '7.0.14-45-morlane SMP preempt mod_unload ' should be"},
      // Shown with its unprintable byte escaped.
      {"unprintable", unprintable, kmodtest::test_key().cert,
       "version magic '7.0.14-4\\x1b-morlane SMP preempt mod_unload ' "
       "should be"},
      // The build certificate does not accept another key's signature.
      {"other-key", kmodtest::sign_with_test_key(body), KMOD_CERT,
       "does not verify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string p = dir + "/" + c.label + ".ko";
    kmodtest::write_file(p, c.bytes);
    modhost::set_certificate(c.cert);
    auto r = modhost::load(p);
    EXPECT_EQ(r.module, nullptr);
    EXPECT_LT(r.error, 0);
    EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
    EXPECT_TRUE(modhost::modules().empty());
  }
}

// The module host's program, stdout piped: it names the module as it loads
// and unloads it (after the module files its .modinfo depends on), --keep
// leaves it loaded to the end, and a second copy after a loaded --dep is
// refused, as is a second --dep that cannot be read (the loaded --dep
// unloaded all the same). Either way every line printed arrives, in order,
// the status is the documented one, and what stays loaded is given back
// without a sanitizer's report or a misuse found on the way out.
TEST_P(ModuleFileTest, ProgramKeepsItOrRefusesACopy) {
  const auto& m = GetParam();
  auto body = kmodtest::module_body(read_file(m.path));
  std::string err;
  auto obj = modelf::Object::parse(body, &err);
  ASSERT_TRUE(obj) << err;
  std::vector<std::pair<std::string, std::string>> info;
  ASSERT_TRUE(modelf::read_modinfo(*obj, &info, &err)) << err;
  std::string cli = std::string(MODHOST_CLI) + " --cert " + KMOD_CERT;
  const std::string dir = kmodtest::temp_dir();
  for (const auto& [k, v] : info) {
    if (k != "depends") continue;
    std::istringstream names(v);
    for (std::string dep; std::getline(names, dep, ',');) {
      // Those that are no module file of the build (the data-acquisition
      // framework) are part of the kernel core's model.
      for (const auto& f : module_files())
        if (f.name == dep) cli += " --dep " + f.path;
    }
  }
  struct Case {
    std::string args;
    int status;
    std::vector<std::string> expect;
    std::string absent;
  };
  const Case cases[] = {
      {" " + m.path,
       0,
       {"modhost: loaded " + m.name + "\n",
        "modhost: unloaded " + m.name + "\n"},
       "modhost: unloaded\n"},
      {" --keep " + m.path,
       0,
       {"modhost: loaded " + m.name + "\n"},
       "modhost: unloaded"},
      {" --dep " + m.path + " " + m.path,
       1,
       {"modhost: loaded " + m.name + "\n",
        "<3>" + m.name + ": already loaded\n",
        "modhost: " + m.name + ": already loaded\n",
        "modhost: unloaded " + m.name + "\n"},
       "modhost: unloaded\n"},
      // A second --dep that fails ends the loading all the same.
      {" --dep " + m.path + " --dep " + dir + "/missing.ko " + m.path,
       1,
       {"modhost: loaded " + m.name + "\n", "missing.ko",
        "modhost: unloaded " + m.name + "\n"},
       "modhost: unloaded\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = run(cli + c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(kmodtest::first_missing_in_order(r.out, c.expect), "") << r.out;
    EXPECT_EQ(r.out.find(c.absent), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("interface misuse"), std::string::npos) << r.out;
  }
}

// A copy whose first relocated section is made zero-filled (SHT_NOBITS),
// its relocations kept, and signed again: the module host's program
// refuses it, naming both sections, with the status of a refused module,
// rather than apply the relocations to zeros and run them.
TEST_P(ModuleFileTest, ProgramRefusesRelocationsOfAZeroFilledSection) {
  const auto& m = GetParam();
  auto body = kmodtest::module_body(read_file(m.path));
  std::string err;
  auto obj = modelf::Object::parse(body, &err);
  ASSERT_TRUE(obj) << err;
  size_t target = 1;
  while (target < obj->sections().size() &&
         (!(obj->sections()[target].flags & modelf::SHF_ALLOC) ||
          obj->relocations(target).empty()))
    ++target;
  ASSERT_LT(target, obj->sections().size());
  std::string rela;
  for (const modelf::Section& s : obj->sections())
    if (s.type == modelf::SHT_RELA && s.info == target) rela = s.name;
  uint64_t shoff;
  std::memcpy(&shoff, body.data() + 0x28, sizeof shoff);
  const uint32_t nobits = modelf::SHT_NOBITS;
  std::memcpy(body.data() + shoff + 64 * target + 4, &nobits, sizeof nobits);
  const std::string path = kmodtest::temp_dir() + "/zero-filled.ko";
  kmodtest::write_file(path, kmodtest::sign_with_test_key(body));
  auto r = run(std::string(MODHOST_CLI) + " --cert " +
               kmodtest::test_key().cert + " " + path);
  EXPECT_EQ(r.status, 1) << r.out;
  const std::string why = "modhost: " + path + ": relocation section " + rela +
                          " applies to section " + std::to_string(target) +
                          " (" + obj->sections()[target].name +
                          "), which has no bytes in the file (SHT_NOBITS)\n";
  EXPECT_NE(r.out.find(why), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("modhost: loaded"), std::string::npos) << r.out;
}

std::string name_of(const ::testing::TestParamInfo<ModuleFile>& i) {
  return i.param.name;
}

INSTANTIATE_TEST_SUITE_P(AllModules, ModuleFileTest,
                         ::testing::ValuesIn(module_files()), name_of);

}  // namespace
