// The module finaliser. Checks a linked module object and turns it into a
// signed module file:
//
//   modfinal finalise --name N --in N.o --out N.ko --key K --cert C
//            --imports LIST [--imports LIST...] [--exports-out FILE]
//   modfinal genkey --key K --cert C
//   modfinal --help
//
// finalise refuses (non-zero exit, one message per fault) an object whose
// .modinfo is not one ordered block of key=value texts ending with depends,
// intree, name, retpoline and vermagic; whose module record, parameter
// records or export table are malformed; that imports a name no list
// allows; that carries constructors; or that needs relocations the loader
// does not apply. It then appends a detached PKCS#7 signature over the
// object, the signature descriptor and the magic text. genkey makes what is
// missing of a key and its certificate, and never replaces a key.
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "file_io.h"
#include "modelf.h"
#include "output_file.h"
#include "shown_name.h"
#include "tool_options.h"

namespace {

using imagetool::called;
using imagetool::name_or_index;
using imagetool::printable;

// Collects messages instead of stopping at the first, so one run reports what every check found;
// finalise refuses the object if the list is not empty.
struct Faults {
  std::vector<std::string> list;
  void add(const std::string& s) { list.push_back(s); }
};

// The options of each command; the same tables parse and print the help.
const imagetool::Option kFinaliseOptions[] = {
    {"--name", "N", "the module's name, as its .modinfo and record give it"},
    {"--in", "OBJ", "the linked module object"},
    {"--out", "KO", "writes the signed module file"},
    {"--key", "K", "the signing key (PEM)"},
    {"--cert", "C", "its certificate (PEM)"},
    {"--imports", "LIST",
     "a file of names the module may import (given again: more lists)"},
    {"--exports-out", "FILE", "writes the names the module exports"},
};
// check_options exempts only --exports-out, so an option added to this table becomes mandatory for
// genkey.
const imagetool::Option kGenkeyOptions[] = {
    {"--key", "K",
     "the signing key: made where none is (fresh RSA, mode 0600), else kept"},
    {"--cert", "C",
     "its self-signed certificate: made for the key where none is, else "
     "kept; refused without the key"},
};

const char kUsage[] =
    "usage: modfinal finalise --name N --in OBJ --out KO --key K "
    "--cert C --imports LIST... [--exports-out FILE]\n"
    "       modfinal genkey --key K --cert C\n";

void usage(std::FILE* to) { std::fputs(kUsage, to); }

void show_help() {
  imagetool::print_help(
      stdout, kUsage,
      {{"finalise: checks a linked module object and writes it signed",
        kFinaliseOptions},
       {"genkey: makes a signing key and its certificate; never replaces a key",
        kGenkeyOptions}});
}

// Bad usage: named on stderr before the usage; gives 2.
int usage_error(const std::string& problem) {
  std::fprintf(stderr, "modfinal: %s\n", problem.c_str());
  usage(stderr);
  return 2;
}

// Reads a file as the other tools do; a file it cannot read is named on
// stderr with the reason.
bool read_input(const std::string& path, std::vector<uint8_t>* out) {
  std::string error;
  if (imagetool::read_file(path, out, &error)) return true;
  std::fprintf(stderr, "modfinal: %s\n", error.c_str());
  return false;
}

// Adds to the set without clearing it, so several --imports lists form one union. Names are
// separated by white space and a '#' drops the rest of its line: "foo bar # baz" adds foo and bar.
bool read_name_list(const std::string& path, std::set<std::string>* names) {
  std::vector<uint8_t> bytes;
  if (!read_input(path, &bytes)) return false;
  std::istringstream f(std::string(bytes.begin(), bytes.end()));
  std::string line;
  while (std::getline(f, line)) {
    auto hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string w;
    while (words >> w) names->insert(w);
  }
  return true;
}

// The keys the build adds to every module, last and in this order.
const char* const kTailKeys[] = {"depends", "intree", "name", "retpoline",
                                 "vermagic"};

// Also fills parmtypes, which check_params compares with the parameter records, so this check has
// to run first. On the early returns the set stays empty, and check_params then reports each named
// parameter as lacking its parmtype.
void check_modinfo(const modelf::Object& obj, const std::string& name,
                   Faults* f, std::set<std::string>* parmtypes) {
  std::vector<std::pair<std::string, std::string>> info;
  std::string err;
  if (!modelf::read_modinfo(obj, &info, &err)) {
    f->add(err);
    return;
  }
  const size_t ntail = std::size(kTailKeys);
  // With fewer texts than tail keys, the index info.size() - ntail + i below would wrap.
  if (info.size() < ntail) {
    f->add(
        ".modinfo lacks the keys depends, intree, name, retpoline, vermagic");
    return;
  }
  for (size_t i = 0; i < ntail; ++i) {
    // With 8 texts and 5 tail keys, the texts at indexes 3 to 7 are compared with the keys in
    // order.
    const auto& kv = info[info.size() - ntail + i];
    if (kv.first != kTailKeys[i])
      f->add(std::string(".modinfo must end with depends, intree, name, "
                         "retpoline, vermagic; found \"") +
             printable(kv.first) + "\" where \"" + kTailKeys[i] + "\" belongs");
  }
  std::map<std::string, int> seen;
  std::set<std::string> parms;
  for (size_t i = 0; i < info.size(); ++i) {
    const auto& [k, v] = info[i];
    ++seen[k];
    // These two keys may occur once per parameter, so they are checked by parameter name and not
    // by the general rule against repeated keys.
    if (k == "parm" || k == "parmtype") {
      auto colon = v.find(':');
      if (colon == std::string::npos || colon == 0) {
        f->add(".modinfo " + k + " \"" + printable(v) +
               "\" has no parameter name");
        continue;
      }
      // The parameter's name is what precedes the first colon: "debug:int" gives the name debug
      // and the type int.
      std::string p = v.substr(0, colon);
      if (k == "parm") {
        parms.insert(p);
      } else {
        if (!parmtypes->insert(p).second)
          f->add(".modinfo has two parmtype texts for " + printable(p));
        if (v.substr(colon + 1) != "int")
          f->add(".modinfo parmtype " + printable(v) +
                 ": only int parameters exist");
      }
    } else if (k != "alias" && seen[k] > 1) {
      // Only alias, parm and parmtype may repeat. The count includes the current text, so the
      // first occurrence passes and each later one is a fault.
      f->add(".modinfo has the key " + printable(k) + " twice");
    }
  }
  // Done after the loop because a parmtype may follow its parm. The other direction is not
  // demanded: a parmtype without a parm text is accepted.
  for (const auto& p : parms)
    if (!parmtypes->count(p))
      f->add(".modinfo parm " + printable(p) + " has no parmtype");
  // Gives the first value of a key, or an empty text when it is absent, so a missing key fails the
  // comparisons below like a wrong value.
  auto value = [&](const char* key) -> std::string {
    for (const auto& kv : info)
      if (kv.first == key) return kv.second;
    return "";
  };
  if (!seen.count("license")) f->add(".modinfo has no license");
  if (value("name") != name)
    f->add(".modinfo name \"" + printable(value("name")) + "\" is not \"" +
           name + "\"");
  // Compared byte for byte, including the space that ends kVermagic.
  if (value("vermagic") != modelf::kVermagic)
    f->add(".modinfo vermagic \"" + printable(value("vermagic")) +
           "\" is not \"" + modelf::kVermagic + "\"");
  if (value("intree") != "Y") f->add(".modinfo intree is not Y");
  if (value("retpoline") != "Y") f->add(".modinfo retpoline is not Y");
}

// Two absences agree: a module without an init function has neither a pointer in its record nor a
// loader entry. Otherwise the section and offset must match; names play no part, so two symbols at
// one address are the same place.
bool same_place(const std::optional<modelf::Target>& a,
                const modelf::Symbol* s) {
  if (!a && !s) return true;
  if (!a || !s) return false;
  return a->section == s->shndx && a->offset == s->value;
}

// Checks the 128-byte record by fixed offsets: magic at 0, size at 4, name at 8 in 56 bytes, init
// pointer at 64, exit pointer at 72. A change to the record's layout has to be repeated here.
void check_record(const modelf::Object& obj, const std::string& name,
                  Faults* f) {
  int si = obj.find_symbol("__this_module");
  // find_symbol also returns undefined symbols, so finding the name does not yet prove that the
  // object defines the record.
  if (si < 0 || obj.symbols()[si].shndx == modelf::SHN_UNDEF) {
    f->add("no module record __this_module");
    return;
  }
  const auto& sym = obj.symbols()[si];
  // The bound comes before the lookup because reserved indexes such as SHN_ABS would read past the
  // section list.
  if (sym.shndx >= obj.sections().size() ||
      obj.sections()[sym.shndx].name != ".gnu.linkonce.this_module") {
    f->add("__this_module is not in .gnu.linkonce.this_module");
    return;
  }
  auto d = obj.data(sym.shndx);
  // The order matters: once value is known not to exceed the data size, the subtraction cannot
  // wrap. A section without file bytes has empty data and fails here too.
  if (sym.size != 128 || sym.value > d.size() || d.size() - sym.value < 128) {
    f->add("__this_module has the wrong size");
    return;
  }
  const uint8_t* r = d.data() + sym.value;
  // Copied out with memcpy because nothing so far guarantees that the record is aligned for a
  // 32-bit read.
  uint32_t magic, size;
  std::memcpy(&magic, r, 4);
  std::memcpy(&size, r + 4, 4);
  if (magic != 0x31444f4du || size != 128) {
    f->add("__this_module has a wrong magic or size field");
    return;
  }
  std::string rname(reinterpret_cast<const char*>(r + 8),
                    strnlen(reinterpret_cast<const char*>(r + 8), 56));
  // A length of 56 means the field has no NUL, so the longest name that passes has 55 characters.
  if (rname.size() == 56 || rname != name)
    f->add("__this_module names \"" + printable(rname) + "\", not \"" + name +
           "\"");
  const char* entries[2][2] = {{"init", "init_module"},
                               {"exit", "cleanup_module"}};
  for (int i = 0; i < 2; ++i) {
    // Reads the pointers at offsets 64 and 72. In an unlinked object a pointer is described by its
    // relocation, so the bytes of the field itself are not consulted.
    auto p = obj.pointer_at(sym.shndx, sym.value + 64 + 8 * i);
    int ei = obj.find_symbol(entries[i][1]);
    // An entry symbol that is only referenced counts as absent, so it cannot match a pointer in
    // the record.
    const modelf::Symbol* e =
        ei >= 0 && obj.symbols()[ei].shndx != modelf::SHN_UNDEF
            ? &obj.symbols()[ei]
            : nullptr;
    // Reported apart from a mismatch so that the message can name the symbol that was left
    // undefined.
    if (p && p->section == 0)
      f->add(std::string("__this_module ") + entries[i][0] +
             " is the undefined " +
             name_or_index("symbol", p->symbol, p->undefined));
    else if (!same_place(p, e))
      f->add(std::string("__this_module ") + entries[i][0] +
             " and the loader entry " + entries[i][1] + " differ");
  }
}

// Matches parameter records and parmtype texts in both directions. Each record takes 40 bytes,
// with pointers to the name at 0, the operations at 16 and the variable at 32.
void check_params(const modelf::Object& obj, const std::set<std::string>& types,
                  Faults* f) {
  int sec = obj.find_section("__param");
  std::set<std::string> found;
  if (sec >= 0) {
    const auto& s = obj.sections()[sec];
    if (s.size % 40) f->add("__param is not a whole number of records");
    // Only whole records are visited: a size of 100 is a fault, yet the records at 0 and 40 are
    // still checked.
    for (uint64_t off = 0; off + 40 <= s.size; off += 40) {
      auto n = obj.pointer_at(sec, off);
      auto nm = n ? obj.string_at(*n) : std::nullopt;
      auto ops = obj.pointer_at(sec, off + 16);
      auto arg = obj.pointer_at(sec, off + 32);
      if (!nm) {
        f->add("a parameter record has no name");
        continue;
      }
      const std::string shown = printable(*nm);
      // The undefined field is filled only for an undefined symbol, so the operations have to be
      // imported; a symbol of that name defined inside the module does not pass.
      if (!ops || ops->undefined != "param_ops_int")
        f->add("parameter " + shown + " does not use param_ops_int");
      // The variable is the opposite case: section 0 would mean that it lives outside this module.
      if (!arg || arg->section == 0)
        f->add("parameter " + shown + " has no variable in the module");
      found.insert(*nm);
      if (!types.count(*nm)) f->add("parameter " + shown + " has no parmtype");
    }
  }
  // Runs even without a __param section; every parmtype is then a fault.
  for (const auto& t : types)
    if (!found.count(t))
      f->add("parmtype " + printable(t) + " names no parameter record");
}

// Each 16-byte entry holds a pointer to the exported address at 0 and a pointer to its name at 8.
// A module without the table is accepted and exports nothing.
void check_exports(const modelf::Object& obj, Faults* f,
                   std::vector<std::string>* names) {
  int sec = obj.find_section("__ksymtab");
  if (sec < 0) return;
  const auto& s = obj.sections()[sec];
  if (s.size % 16) f->add("__ksymtab is not a whole number of entries");
  std::set<std::string> seen;
  for (uint64_t off = 0; off + 16 <= s.size; off += 16) {
    auto v = obj.pointer_at(sec, off);
    auto n = obj.pointer_at(sec, off + 8);
    auto nm = n ? obj.string_at(*n) : std::nullopt;
    if (!nm || !v) {
      f->add("an export entry lacks its name or address");
      continue;
    }
    const std::string shown = printable(*nm);
    // A module can export only what it defines, so an address that resolves to an undefined symbol
    // is refused.
    if (v->section == 0) {
      f->add("export " + shown + " points at the undefined " +
             name_or_index("symbol", v->symbol, v->undefined));
      continue;
    }
    // find_symbol knows no local symbols, so exporting a static function fails here. The section
    // and value must also agree, which catches an entry whose name belongs to another address.
    int si = obj.find_symbol(*nm);
    if (si < 0 || obj.symbols()[si].shndx != v->section ||
        obj.symbols()[si].value != v->offset)
      f->add("export " + shown + " does not point at the global symbol " +
             shown);
    if (!seen.insert(*nm).second) f->add("export " + shown + " listed twice");
    // Names keep the order of the table, and finalise writes them in that order. One that has just
    // been reported is added as well, which does no harm because any fault stops the run before
    // output.
    names->push_back(*nm);
  }
}

// Binding is not looked at, so a weak undefined symbol needs a place in the lists as well.
void check_imports(const modelf::Object& obj,
                   const std::set<std::string>& allowed, Faults* f) {
  std::vector<std::string> bad;
  // Entry 0 of an ELF symbol table is the reserved null symbol.
  for (size_t i = 1; i < obj.symbols().size(); ++i) {
    const auto& s = obj.symbols()[i];
    // A common symbol has no section yet, only a request for space, and is refused whatever its
    // name.
    if (s.shndx == modelf::SHN_COMMON)
      f->add(called("common symbol", i, s.name));
    if (s.shndx != modelf::SHN_UNDEF || s.name.empty()) continue;
    if (!allowed.count(s.name)) bad.push_back(printable(s.name));
  }
  // All refused names go into one message, so a missing list entry shows up as one line and not
  // one per symbol.
  if (!bad.empty()) {
    std::string msg = "imports outside the kernel-core interface:";
    for (const auto& b : bad) msg += " " + b;
    f->add(msg);
  }
}

void check_sections(const modelf::Object& obj, Faults* f) {
  for (size_t i = 0; i < obj.sections().size(); ++i) {
    const auto& s = obj.sections()[i];
    // The prefix test also catches arrays with a priority, such as .init_array.00100.
    if (s.name == ".init_array" || s.name == ".fini_array" ||
        s.name == ".ctors" || s.name == ".dtors" ||
        s.name.rfind(".init_array.", 0) == 0)
      f->add("the object has constructors or destructors (" +
             printable(s.name) + ")");
    // Sections that take no memory at run time, such as debug information, may carry relocations
    // of other types, so they are skipped.
    if ((s.flags & modelf::SHF_ALLOC) == 0) continue;
    for (const auto& r : obj.relocations(i))
      if (!modelf::reloc_name(r.type))
        f->add("relocation type " + std::to_string(r.type) + " in " +
               name_or_index("section", i, s.name) +
               " is not supported by the loader");
  }
}

// Printing also empties OpenSSL's error queue, so a later failure does not repeat these entries.
void openssl_fail(const char* what) {
  std::fprintf(stderr, "modfinal: %s failed\n", what);
  ERR_print_errors_fp(stderr);
}

// The signing key and its certificate, as their files hold them (PEM); the
// key's bytes are wiped when done.
struct SigningPair {
  std::string key_path, cert_path;
  std::vector<uint8_t> key, cert;
  // The destructor covers every way out of finalise, including a failed read or signature.
  // OPENSSL_cleanse is used because a plain memset before the memory is released could be
  // optimised away.
  ~SigningPair() { OPENSSL_cleanse(key.data(), key.size()); }
};

// The BIO reads the vector's memory in place, so the vector must outlive it and stay unchanged
// until it is freed.
BIO* memory_bio(const std::vector<uint8_t>& bytes) {
  return BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
}

// Produces a DER-encoded CMS signature over body. The key and certificate are parsed from memory,
// and sig is assigned only on success.
bool sign(const std::vector<uint8_t>& body, const SigningPair& pair,
          std::vector<uint8_t>* sig) {
  // The BIO length is an int; a larger key or certificate gets no BIO and is reported as not being
  // PEM.
  BIO* kb = pair.key.size() <= INT32_MAX ? memory_bio(pair.key) : nullptr;
  BIO* cb = pair.cert.size() <= INT32_MAX ? memory_bio(pair.cert) : nullptr;
  EVP_PKEY* key =
      kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
  X509* cert = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(kb);
  BIO_free(cb);
  bool ok = false;
  if (!key || !cert) {
    if (!key)
      std::fprintf(stderr, "modfinal: %s: not a PEM private key\n",
                   pair.key_path.c_str());
    if (!cert)
      std::fprintf(stderr, "modfinal: %s: not a PEM certificate\n",
                   pair.cert_path.c_str());
    // The messages above already say what is wrong, so the parser's own errors are dropped.
    ERR_clear_error();
  } else {
    // CMS_DETACHED keeps the module out of the signature and CMS_BINARY hashes its bytes without
    // translating line ends. CMS_NOATTR leaves out signed attributes, so the signature covers the
    // content digest directly. CMS_PARTIAL holds back completion until the signer has been added
    // with SHA-256; CMS_final then digests the body.
    const unsigned flags = CMS_BINARY | CMS_DETACHED | CMS_NOCERTS |
                           CMS_NOSMIMECAP | CMS_NOATTR | CMS_PARTIAL;
    CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, flags);
    BIO* in = memory_bio(body);
    if (!cms || !CMS_add1_signer(cms, cert, key, EVP_sha256(), flags) ||
        !CMS_final(cms, in, nullptr, flags)) {
      openssl_fail("signing");
    } else {
      unsigned char* der = nullptr;
      // With a null pointer passed in, OpenSSL allocates the output buffer, which has to be
      // released with OPENSSL_free.
      int n = i2d_CMS_ContentInfo(cms, &der);
      if (n <= 0) {
        openssl_fail("encoding the signature");
      } else {
        sig->assign(der, der + n);
        OPENSSL_free(der);
        ok = true;
      }
    }
    BIO_free(in);
    CMS_ContentInfo_free(cms);
  }
  // CMS_add1_signer takes its own references, so these two are released here on every path;
  // freeing null is allowed.
  EVP_PKEY_free(key);
  X509_free(cert);
  return ok;
}

// Writes a run's outputs as every tool does (output_file.h), as one set; a
// failure is named on stderr with the path and the reason, and leaves every
// output as it was.
bool write_outputs(const imagetool::OutputSet& set) {
  std::string error;
  if (set.write(&error)) return true;
  std::fprintf(stderr, "modfinal: %s\n", error.c_str());
  return false;
}

// The command line has every option finalise needs (main checked).
int finalise(const std::map<std::string, std::vector<std::string>>& args) {
  // Gives the first value of an option, or an empty text when it was not given. After
  // check_options that can only happen for --exports-out.
  auto one = [&](const char* k) -> std::string {
    auto it = args.find(k);
    return it == args.end() ? "" : it->second[0];
  };
  std::string name = one("--name"), in = one("--in"), out = one("--out");
  std::set<std::string> allowed;
  // All lists are merged before anything is checked, so their order on the command line has no
  // effect.
  for (const auto& l : args.at("--imports"))
    if (!read_name_list(l, &allowed)) return 1;
  std::vector<uint8_t> bytes;
  if (!read_input(in, &bytes)) return 1;
  std::string err;
  auto obj = modelf::Object::parse(bytes, &err);
  if (!obj) {
    std::fprintf(stderr, "modfinal: %s: %s\n", in.c_str(), err.c_str());
    return 1;
  }
  Faults f;
  std::set<std::string> parmtypes;
  std::vector<std::string> exports;
  // check_modinfo must precede check_params, which needs the parmtypes it collects. All of the
  // checks run before the list is judged.
  check_sections(*obj, &f);
  check_modinfo(*obj, name, &f, &parmtypes);
  check_record(*obj, name, &f);
  check_params(*obj, parmtypes, &f);
  check_exports(*obj, &f, &exports);
  check_imports(*obj, allowed, &f);
  if (!f.list.empty()) {
    for (const auto& m : f.list)
      std::fprintf(stderr, "modfinal: %s: %s\n", name.c_str(), m.c_str());
    return 1;
  }
  std::vector<uint8_t> sig;
  // The key and its certificate only for an object that passed.
  SigningPair pair{one("--key"), one("--cert"), {}, {}};
  if (!read_input(pair.key_path, &pair.key) ||
      !read_input(pair.cert_path, &pair.cert) || !sign(bytes, pair, &sig))
    return 1;
  // The signed file is the object unchanged, then the signature, then the 40-byte trailer. An
  // object of 5000 bytes with a 400-byte signature gives 5440 bytes, and split_signature finds the
  // parts again from the end.
  std::vector<uint8_t> file = bytes;
  file.insert(file.end(), sig.begin(), sig.end());
  auto trailer = modelf::signature_trailer(sig.size());
  file.insert(file.end(), trailer.begin(), trailer.end());
  const std::string ex = one("--exports-out");
  // The heading starts with '#', so read_name_list skips it and one module's export list can serve
  // as another's --imports list.
  std::string text = "# exports of " + name + "\n";
  for (const auto& e : exports) text += e + "\n";
  imagetool::OutputSet set;
  // Both outputs go into one set, so the export list cannot be renewed while the module file
  // fails, or the reverse.
  set.add(out, file);
  if (!ex.empty()) set.add(ex, text);
  return write_outputs(set) ? 0 : 1;
}

// A self-signed certificate for the key, or nullptr.
X509* make_certificate(EVP_PKEY* key) {
  X509* x = X509_new();
  bool ok = x != nullptr;
  if (ok) {
    // The field counts from zero: 2 means X.509 version 3, which the extensions below require.
    X509_set_version(x, 2);
    unsigned char serial[16];
    FILE* r = std::fopen("/dev/urandom", "rb");
    ok = r && std::fread(serial, 1, sizeof serial, r) == sizeof serial;
    if (r) std::fclose(r);
    // Clearing the top bit keeps the serial's DER form within 16 bytes, since an integer with that
    // bit set needs a leading zero byte. A first byte of 0xff becomes 0x7f.
    serial[0] &= 0x7f;
    BIGNUM* bn = ok ? BN_bin2bn(serial, sizeof serial, nullptr) : nullptr;
    ok = ok && bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    // The product is 3,153,600,000 seconds, 100 years of 365 days. The L suffix keeps the
    // arithmetic in long, as the value does not fit in a 32-bit int.
    X509_gmtime_adj(X509_getm_notAfter(x), 60L * 60 * 24 * 365 * 100);
    ok = ok && X509_set_pubkey(x, key);
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(
        n, "O", MBSTRING_UTF8,
        reinterpret_cast<const unsigned char*>("Morlane build"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(
        n, "CN", MBSTRING_UTF8,
        reinterpret_cast<const unsigned char*>("Morlane module signing key"),
        -1, -1, 0);
    // Issuer and subject are the same name, as a self-signed certificate requires.
    X509_set_issuer_name(x, n);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate stands as both issuer and subject, so the extension values below are derived
    // from x itself.
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    // The order counts: the subject key identifier hashes the public key set above, and the
    // authority key identifier then takes its keyid from that extension.
    const char* exts[][2] = {{"basicConstraints", "critical,CA:FALSE"},
                             {"keyUsage", "digitalSignature"},
                             {"subjectKeyIdentifier", "hash"},
                             {"authorityKeyIdentifier", "keyid"}};
    for (auto& e : exts) {
      X509_EXTENSION* ext = X509V3_EXT_conf(nullptr, &ctx, e[0], e[1]);
      // X509_add_ext stores a copy, so the extension is freed in each round. After a failure the
      // loop goes on, but ok stays false.
      ok = ok && ext && X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers all the fields and extensions set before it.
    ok = ok && X509_sign(x, key, EVP_sha256());
  }
  if (!ok) {
    X509_free(x);
    return nullptr;
  }
  return x;
}

// What a memory BIO holds.
std::vector<uint8_t> bio_bytes(BIO* b) {
  char* p = nullptr;
  // The pointer leads into the BIO's own buffer; the bytes are copied so that the result survives
  // freeing the BIO.
  const long n = BIO_get_mem_data(b, &p);
  return n > 0 ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>{};
}

// A key's passphrase is never asked for: a tool of the build reads no
// terminal.
int no_passphrase(char*, int, int, void*) { return -1; }

// A regular file at the path, symlinks followed: a key or a certificate
// that genkey keeps. A device or a FIFO there is written through instead.
bool regular_file_at(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The signing key and its self-signed certificate. A key is never
// replaced: where both files exist, both are kept as they are; where the
// key exists alone, a certificate is made for it; where the certificate
// exists alone, genkey refuses (a new key would not match it); where
// neither does, a fresh RSA key is made with it. The key file is made with
// mode 0600 and is never printed; both are written as one set, so that a
// failure leaves neither.
int genkey(const std::string& key_path, const std::string& cert_path) {
  const bool have_key = regular_file_at(key_path),
             have_cert = regular_file_at(cert_path);
  // Success without opening either file, so a build can run genkey each time.
  if (have_key && have_cert) return 0;
  if (have_cert) {
    std::fprintf(stderr,
                 "modfinal: %s exists without its key %s: a new key would "
                 "not match it, so none is made\n",
                 cert_path.c_str(), key_path.c_str());
    return 1;
  }
  EVP_PKEY* key = nullptr;
  if (have_key) {
    std::vector<uint8_t> pem;
    if (!read_input(key_path, &pem)) return 1;
    BIO* kb = pem.size() <= INT32_MAX ? memory_bio(pem) : nullptr;
    // The callback returns -1, which makes an encrypted key fail to load instead of prompting for
    // its passphrase.
    key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, no_passphrase, nullptr)
             : nullptr;
    BIO_free(kb);
    // The parsed key no longer needs the text, so its bytes are wiped at once, before the result
    // is tested.
    OPENSSL_cleanse(pem.data(), pem.size());
    if (!key) {
      std::fprintf(stderr,
                   "modfinal: %s: not a PEM private key without a "
                   "passphrase\n",
                   key_path.c_str());
      ERR_clear_error();
      return 1;
    }
  } else {
    key = EVP_RSA_gen(3072);
  }
  X509* x = key ? make_certificate(key) : nullptr;
  if (!x) {
    openssl_fail(have_key ? "making the certificate"
                          : "generating the signing key");
    EVP_PKEY_free(key);
    return 1;
  }
  // A key that already exists is not encoded again, so kb stays null and only the certificate is
  // produced.
  BIO* kb = have_key ? nullptr : BIO_new(BIO_s_mem());
  BIO* cb = BIO_new(BIO_s_mem());
  bool ok = cb && PEM_write_bio_X509(cb, x);
  // The null cipher writes the key unencrypted, which is the form that genkey can load again later
  // without a passphrase.
  if (!have_key)
    ok = ok && kb &&
         PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr,
                                  nullptr);
  // The contents must be copied out before the BIOs are freed below.
  std::vector<uint8_t> kdata = kb ? bio_bytes(kb) : std::vector<uint8_t>{};
  const std::vector<uint8_t> cdata =
      cb ? bio_bytes(cb) : std::vector<uint8_t>{};
  BIO_free_all(kb);
  BIO_free(cb);
  EVP_PKEY_free(key);
  X509_free(x);
  bool written = false;
  if (!ok) {
    openssl_fail(have_key ? "encoding the certificate"
                          : "encoding the signing key");
  } else {
    imagetool::OutputSet set;
    // The key joins the set only when it is new, so an existing key file is not written to.
    if (!have_key) set.add(key_path, kdata, imagetool::OutputMode::private_key);
    set.add(cert_path, cdata);
    written = write_outputs(set);
  }
  // Wiped whether or not the write succeeded; for a kept key the vector is empty.
  OPENSSL_cleanse(kdata.data(), kdata.size());
  return written ? 0 : 1;
}

// What a command needs: each required option given.
int check_options(std::span<const imagetool::Option> options,
                  const std::map<std::string, std::vector<std::string>>& args) {
  // Gathers all missing options into one message in table order: finalise with only --name and
  // --in reports "missing --out, --key, --cert, --imports". The result is -1 when nothing is
  // missing, because 0 and above are exit statuses for run to return.
  std::string missing;
  for (const imagetool::Option& o : options)
    if (std::strcmp(o.name, "--exports-out") != 0 && !args.count(o.name))
      missing += (missing.empty() ? "" : ", ") + std::string(o.name);
  return missing.empty() ? -1 : usage_error("missing " + missing);
}

// The files a command reads and those it writes, each with its option.
void check_files(const std::string& cmd,
                 const std::map<std::string, std::vector<std::string>>& args) {
  std::vector<imagetool::NamedPath> inputs, outputs;
  for (const auto& [name, values] : args)
    for (const std::string& v : values) {
      // Both genkey files count as written, though either may turn out to be kept. For finalise
      // the key and certificate are inputs.
      const bool written =
          cmd == "genkey" || name == "--out" || name == "--exports-out";
      // The value of --name is a module name and not a path, so it takes no part in the
      // comparison.
      if (name != "--name") (written ? outputs : inputs).push_back({name, v});
    }
  imagetool::check_outputs(inputs, outputs);
}

// Parses the command line against the chosen command's table, then dispatches. It returns 0 on
// success or help, 1 when the command fails and 2 for bad usage.
int run(int argc, char** argv) {
  auto help = [](const char* a) { return std::strcmp(a, "--help") == 0; };
  if (argc < 2) return usage_error("missing the command, finalise or genkey");
  if (help(argv[1])) {
    show_help();
    return 0;
  }
  const std::string cmd = argv[1];
  std::span<const imagetool::Option> options;
  if (cmd == "finalise") {
    options = kFinaliseOptions;
  } else if (cmd == "genkey") {
    options = kGenkeyOptions;
  } else {
    return usage_error("unknown command " + cmd);
  }
  std::map<std::string, std::vector<std::string>> args;
  for (int i = 2; i < argc; ++i) {
    // Help is recognised only where an option is expected: in "--in --help" the second word is
    // taken as the value of --in.
    if (help(argv[i])) {
      show_help();
      return 0;
    }
    if (argv[i][0] != '-')
      return usage_error(std::string("unexpected operand ") + argv[i]);
    const auto o = std::find_if(options.begin(), options.end(),
                                [&](const imagetool::Option& k) {
                                  return std::strcmp(argv[i], k.name) == 0;
                                });
    if (o == options.end())
      return usage_error(std::string("unknown option ") + argv[i] + " for " +
                         cmd);
    if (i + 1 >= argc)
      return usage_error(std::string(argv[i]) + " needs a value");
    const std::string value = argv[i + 1];
    // This creates the entry before the value is accepted, which is harmless because each refusal
    // below ends the run.
    auto& values = args[argv[i]];
    if (!values.empty() && !imagetool::may_repeat(*o))
      return usage_error(imagetool::repeated_option(argv[i]) + " for " + cmd);
    if (value.empty() && !imagetool::may_be_empty(*o))
      return usage_error(imagetool::empty_value(argv[i]));
    values.push_back(value);
    // Steps over the value, so it is not examined as an option in the next round.
    ++i;
  }
  // This has to come before the dispatch: args.at and the [0] lookups in finalise and below rely
  // on every required option having a value.
  if (int status = check_options(options, args); status >= 0) return status;
  check_files(cmd, args);
  if (cmd == "finalise") return finalise(args);
  return genkey(args["--key"][0], args["--cert"][0]);
}

}  // namespace

int main(int argc, char** argv) {
  return imagetool::run_tool("modfinal", [&] { return run(argc, argv); });
}
