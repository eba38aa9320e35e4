/*
 * Supplies the files, shell commands and signed module copies that the module tests work on. A
 * signed file is split by module_body, its ELF bytes are patched in place by rename_module or
 * rename_symbol, and sign_with_test_key appends a new signature block made with the key that
 * test_key creates on first use. The patching goes through section headers found by index or name
 * and keeps each string's length, so no offset in the object moves. Failures are thrown as
 * std::runtime_error, except in run, which returns the command's status for the caller to check.
 */
#include "support.h"

#include <elf.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "command_run.h"
#include "kcore/module.h"
#include "test_programs.h"

namespace kmodtest {

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  // The empty braces make a default iterator, which marks end of stream. Reading through the
  // stream buffer keeps whitespace bytes that formatted input would skip.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void write_file(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()),
          static_cast<std::streamsize>(data.size()));
  // A failed open leaves the stream in a failed state, so this one check covers both the open and
  // the write.
  if (!f) throw std::runtime_error("cannot write " + path);
}

CommandResult run(const std::string& command, int limit_seconds) {
  testsupport::CommandRun r = testsupport::run_command(command, limit_seconds);
  if (r.timed_out)
    r.output += "\nkmodtest: killed after " + std::to_string(limit_seconds) +
                " s, its time limit: " + command + "\n";
  return {r.status, r.output};
}

namespace {

// Every directory made here goes at exit (the throwaway key among them).
struct TempDirs {
  std::vector<std::string> dirs;
  ~TempDirs() {
    for (const auto& d : dirs) {
      std::error_code ec;
      // The error_code overload reports failure without throwing, so one directory that cannot be
      // removed does not stop the rest or throw out of a destructor at exit.
      std::filesystem::remove_all(d, ec);
    }
  }
};
TempDirs& temp_dirs() {
  static TempDirs t;
  return t;
}

}  // namespace

// The position of the last match carries over, so a text found only earlier counts as missing: for
// "b a" and the texts a, b, the search for b starts at 2 and b is returned.
std::string first_missing_in_order(const std::string& out,
                                   const std::vector<std::string>& texts) {
  size_t at = 0;
  for (const std::string& t : texts) {
    at = out.find(t, at);
    if (at == std::string::npos) return t;
  }
  return "";
}

std::string temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string t =
      std::string(base && *base ? base : "/tmp") + "/kmodtest.XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable buffer that ends in a NUL.
  std::vector<char> buf(t.begin(), t.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  temp_dirs().dirs.push_back(buf.data());
  return buf.data();
}

// Works backwards from the end: 28 bytes of magic, before them a 12-byte descriptor whose last
// four bytes hold the signature length, big-endian. With a length of 400, a 1000-byte file gives a
// body of 1000 - 40 - 400 = 560 bytes.
std::vector<uint8_t> module_body(const std::vector<uint8_t>& file) {
  static const std::string magic = "~Module signature appended~\n";
  const size_t tail = 12 + magic.size();
  if (file.size() < tail) throw std::runtime_error("file too short");
  const uint8_t* d = file.data() + file.size() - tail;
  const size_t len = (size_t{d[8]} << 24) | (size_t{d[9]} << 16) |
                     (size_t{d[10]} << 8) | d[11];
  // Keeps the subtraction below from reaching before the start of the file.
  if (len > file.size() - tail) throw std::runtime_error("bad length");
  return std::vector<uint8_t>(file.begin(),
                              file.end() - static_cast<long>(tail + len));
}

namespace {

Elf64_Shdr section_header(const std::vector<uint8_t>& obj, size_t i) {
  Elf64_Ehdr eh;
  std::memcpy(&eh, obj.data(), sizeof eh);
  if (i >= eh.e_shnum)
    throw std::runtime_error("no section " + std::to_string(i));
  Elf64_Shdr s;
  // Copied out, since a byte vector does not promise the alignment the struct needs.
  std::memcpy(&s, obj.data() + eh.e_shoff + i * sizeof s, sizeof s);
  return s;
}

// The NUL-terminated text at an offset of the object.
std::string text_at(const std::vector<uint8_t>& obj, size_t at) {
  return reinterpret_cast<const char*>(obj.data() + at);
}

// A section's name is an offset into the string section that e_shstrndx selects. The first section
// with the name is returned.
Elf64_Shdr named_section(const std::vector<uint8_t>& obj,
                         const std::string& name) {
  Elf64_Ehdr eh;
  std::memcpy(&eh, obj.data(), sizeof eh);
  const Elf64_Shdr strs = section_header(obj, eh.e_shstrndx);
  for (size_t i = 0; i < eh.e_shnum; ++i)
    if (text_at(obj, strs.sh_offset + section_header(obj, i).sh_name) == name)
      return section_header(obj, i);
  throw std::runtime_error("no section " + name);
}

void overwrite(std::vector<uint8_t>& obj, size_t at, const std::string& from,
               const std::string& to) {
  // Equal lengths keep the NUL after the old text valid for the new one and leave the neighbouring
  // strings untouched.
  if (from.size() != to.size())
    throw std::runtime_error("'" + to + "' is not as long as '" + from + "'");
  std::copy(to.begin(), to.end(), obj.begin() + static_cast<long>(at));
}

}  // namespace

void rename_module(std::vector<uint8_t>& obj, const std::string& to) {
  const Elf64_Shdr info = named_section(obj, ".modinfo");
  std::string from;
  for (size_t off = 0; off < info.sh_size;) {
    const std::string t = text_at(obj, info.sh_offset + off);
    // Matches only at the start of an entry, so a key that merely ends in "name=" is passed over.
    if (t.rfind("name=", 0) == 0) {
      from = t.substr(5);
      overwrite(obj, info.sh_offset + off + 5, from, to);
      break;
    }
    // Steps over the entry and its NUL: after "license=GPL", 11 characters, the next entry starts
    // 12 bytes on.
    off += t.size() + 1;
  }
  if (from.empty()) throw std::runtime_error("no name in .modinfo");
  const Elf64_Shdr record = named_section(obj, ".gnu.linkonce.this_module");
  // The offset comes from the struct module this test is built with, so its layout has to agree
  // with the object's.
  const size_t name_at = record.sh_offset + offsetof(::module, name);
  if (text_at(obj, name_at) != from)
    throw std::runtime_error("the module record names another module");
  overwrite(obj, name_at, from, to);
}

void rename_symbol(std::vector<uint8_t>& obj, const std::string& from,
                   const std::string& to) {
  const Elf64_Shdr tab = named_section(obj, ".symtab");
  // sh_link of a symbol table is the index of the section that holds its names.
  const Elf64_Shdr strs = section_header(obj, tab.sh_link);
  for (size_t off = 0; off < tab.sh_size; off += sizeof(Elf64_Sym)) {
    Elf64_Sym s;
    std::memcpy(&s, obj.data() + tab.sh_offset + off, sizeof s);
    // Offset 0 means the symbol has no name. Only the string's bytes change, so whatever else
    // refers to the same string sees the new name too.
    if (s.st_name && text_at(obj, strs.sh_offset + s.st_name) == from)
      return overwrite(obj, strs.sh_offset + s.st_name, from, to);
  }
  throw std::runtime_error("no symbol " + from);
}

const TestKey& test_key() {
  // The static's initializer runs once; if it throws, the next call tries again. The key is left
  // unencrypted by -nodes, so later signing needs no passphrase.
  static TestKey k = [] {
    std::string dir = temp_dir();
    TestKey t{dir + "/key.pem", dir + "/cert.pem"};
    auto r = run(TEST_PROGRAM_OPENSSL
                 " req -x509 -newkey rsa:2048 -nodes -batch -days 2 "
                 "-subj /CN=modhost-test -keyout " +
                 t.key + " -out " + t.cert);
    if (r.status != 0) throw std::runtime_error("openssl req: " + r.out);
    return t;
  }();
  return k;
}

// Builds the layout that module_body takes apart, so module_body gives back the same body from the
// result.
std::vector<uint8_t> sign_with_test_key(const std::vector<uint8_t>& body) {
  std::string dir = temp_dir();
  write_file(dir + "/body", body);
  // With -binary, openssl does not translate line ends, so the signature covers the exact bytes of
  // the body.
  auto r = run(TEST_PROGRAM_OPENSSL
               " cms -sign -binary -noattr -nocerts -nosmimecap "
               "-outform DER -md sha256 -signer " +
               test_key().cert + " -inkey " + test_key().key + " -in " + dir +
               "/body -out " + dir + "/sig");
  if (r.status != 0) throw std::runtime_error("openssl cms -sign: " + r.out);
  std::vector<uint8_t> sig = read_file(dir + "/sig");
  std::vector<uint8_t> out = body;
  out.insert(out.end(), sig.begin(), sig.end());
  const size_t n = sig.size();
  // The signature length goes into the last four bytes, high byte first: 420 is stored as 0, 0, 1,
  // 0xa4.
  const uint8_t desc[12] = {0,
                            0,
                            2,
                            0,
                            0,
                            0,
                            0,
                            0,
                            static_cast<uint8_t>(n >> 24),
                            static_cast<uint8_t>(n >> 16),
                            static_cast<uint8_t>(n >> 8),
                            static_cast<uint8_t>(n)};
  out.insert(out.end(), desc, desc + 12);
  static const std::string magic = "~Module signature appended~\n";
  out.insert(out.end(), magic.begin(), magic.end());
  return out;
}

}  // namespace kmodtest
