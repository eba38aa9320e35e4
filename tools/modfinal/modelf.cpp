/*
 * Turns the bytes of a module into an Object that can be searched by section, symbol and
 * relocation, and reads or builds the signature block at the end of a module file. Object::parse
 * does its checking up front on its own copy of the bytes, and the lookups rely on what it
 * established, above all on relocation lists sorted by offset. A pointer in the object is followed
 * in two steps: pointer_at turns a relocation into a section and offset, and string_at reads the
 * text there. split_signature and signature_trailer handle one layout from both sides: body,
 * PKCS#7 block, descriptor, magic.
 */
#include "modelf.h"

#include <elf.h>

#include <algorithm>
#include <cstring>

// By its path: the module host compiles this file with only this directory
// on its include path.
#include "../imagelib/elf_reader.h"
#include "../imagelib/shown_name.h"

namespace modelf {

namespace {

// relocations() returns a reference, so an index past the last section needs an empty list that
// outlives the call.
const std::vector<Rela> kNoRelas;

}  // namespace

bool split_signature(std::span<const uint8_t> file, SignedLayout* out,
                     std::string* err) {
  // The trailer is 12 + 28 = 40 bytes. The size test comes first because the subtractions below
  // would wrap on a shorter file.
  const size_t tail = sizeof(SignatureDescriptor) + kSignatureMagicLen;
  if (file.size() < tail ||
      std::memcmp(file.data() + file.size() - kSignatureMagicLen,
                  kSignatureMagic, kSignatureMagicLen) != 0) {
    *err = "no module signature appended";
    return false;
  }
  SignatureDescriptor d;
  std::memcpy(&d, file.data() + file.size() - tail, sizeof d);
  // Only the kind and the length carry information in a PKCS#7 descriptor; a nonzero value in any
  // other field is refused.
  if (d.id_type != kSignatureKindPkcs7 || d.algo || d.hash || d.signer_len ||
      d.key_id_len || d.pad[0] || d.pad[1] || d.pad[2]) {
    *err = "module signature descriptor is not a PKCS#7 descriptor";
    return false;
  }
  // Big-endian: the bytes 00 00 02 10 give 2 * 256 + 16 = 528.
  const size_t len = (size_t{d.sig_len_be[0]} << 24) |
                     (size_t{d.sig_len_be[1]} << 16) |
                     (size_t{d.sig_len_be[2]} << 8) | d.sig_len_be[3];
  if (len == 0 || len > file.size() - tail) {
    *err = "module signature length is out of range";
    return false;
  }
  // In a file of 1000 bytes with a 300-byte signature, the signature starts at 1000 - 40 - 300 =
  // 660, which is also the length of the body.
  out->sig_len = len;
  out->sig_off = file.size() - tail - len;
  out->body_len = out->sig_off;
  return true;
}

// The zeroed descriptor meets the checks in split_signature. The length field holds 32 bits, so
// sig_len must fit in them.
std::vector<uint8_t> signature_trailer(size_t sig_len) {
  SignatureDescriptor d{};
  d.id_type = kSignatureKindPkcs7;
  d.sig_len_be[0] = static_cast<uint8_t>(sig_len >> 24);
  d.sig_len_be[1] = static_cast<uint8_t>(sig_len >> 16);
  d.sig_len_be[2] = static_cast<uint8_t>(sig_len >> 8);
  d.sig_len_be[3] = static_cast<uint8_t>(sig_len);
  std::vector<uint8_t> out(sizeof d + kSignatureMagicLen);
  std::memcpy(out.data(), &d, sizeof d);
  std::memcpy(out.data() + sizeof d, kSignatureMagic, kSignatureMagicLen);
  return out;
}

// check_sections takes null as a refusal, so a type added here is also accepted by the finaliser.
const char* reloc_name(uint32_t type) {
  switch (type) {
    case R_X86_64_64:
      return "R_X86_64_64";
    case R_X86_64_PC32:
      return "R_X86_64_PC32";
    case R_X86_64_PLT32:
      return "R_X86_64_PLT32";
    case R_X86_64_32:
      return "R_X86_64_32";
    case R_X86_64_32S:
      return "R_X86_64_32S";
  }
  return nullptr;
}

std::optional<Object> Object::parse(std::span<const uint8_t> bytes,
                                    std::string* err) {
  Object o;
  o.bytes_.assign(bytes.begin(), bytes.end());
  elfread::Contents c;
  if (std::string why = elfread::read_elf64(o.bytes_, &c); !why.empty()) {
    *err = why;
    return std::nullopt;
  }
  if (c.header.type != ET_REL) {
    *err = "not an x86-64 relocatable object";
    return std::nullopt;
  }
  if (c.sections.empty()) {
    *err = "bad section header table";
    return std::nullopt;
  }
  // The names are copied out of the file: names that share bytes must not
  // multiply what the file holds.
  uint64_t name_bytes = 0;
  for (const elfread::SectionHeader& s : c.sections)
    name_bytes += s.name.size();
  for (const elfread::SymbolEntry& s : c.symbols) name_bytes += s.name.size();
  // Without this limit, 200 symbols that share one 1000-byte name would make a small file cost
  // 200,000 bytes of copies.
  if (name_bytes > o.bytes_.size()) {
    *err = "the section and symbol names together are longer than the file";
    return std::nullopt;
  }
  const std::vector<elfread::SectionHeader>& sh = c.sections;
  // The order of the file is kept, so that link, info and a symbol's shndx index sections_
  // directly.
  for (const elfread::SectionHeader& s : sh)
    o.sections_.push_back({std::string(s.name), s.type, s.flags, s.offset,
                           s.size, s.addralign, s.link, s.info, s.entsize});
  // Indexed by the section being relocated, not by the one that holds the relocations; a section
  // without any keeps an empty list.
  o.relas_.resize(sh.size());
  const int symtab = c.symtab;
  if (symtab < 0) {
    *err = "no symbol table";
    return std::nullopt;
  }
  o.symbols_.reserve(c.symbols.size());
  for (const elfread::SymbolEntry& s : c.symbols)
    o.symbols_.push_back({std::string(s.name), s.value, s.size, s.shndx,
                          static_cast<uint8_t>(ELF64_ST_BIND(s.info)),
                          static_cast<uint8_t>(ELF64_ST_TYPE(s.info))});
  // The reader has read every relocation section, held each field inside
  // the section it applies to and refused overlapping fields and a second
  // relocation section for one section. Of those that link the symbol
  // table, every relocation names one of its symbols: the others, and those
  // of no section, would be dynamic relocations.
  for (size_t i = 0; i < sh.size(); ++i) {
    if (sh[i].type == SHT_REL) {
      *err = "REL relocations are not supported";
      return std::nullopt;
    }
    if (sh[i].type != SHT_RELA) continue;
    if (static_cast<int>(sh[i].link) != symtab || sh[i].info == 0) {
      *err = imagetool::called("relocation section", i, o.sections_[i].name) +
             " holds dynamic relocations, which a module has none of";
      return std::nullopt;
    }
    auto& list = o.relas_[sh[i].info];
    list.reserve(c.relocations[i].size());
    for (const elfread::Relocation& r : c.relocations[i])
      list.push_back({r.offset, r.type, r.symbol, r.addend});
  }
  // Global symbols by name, the first of a name first, for find_symbol.
  for (size_t i = 1; i < o.symbols_.size(); ++i)
    if (o.symbols_[i].bind != STB_LOCAL)
      o.globals_by_name_.push_back(static_cast<uint32_t>(i));
  // The stable sort leaves symbols of equal name in symbol table order, which lets find_symbol
  // return the first of them.
  std::stable_sort(o.globals_by_name_.begin(), o.globals_by_name_.end(),
                   [&](uint32_t x, uint32_t y) {
                     return o.symbols_[x].name < o.symbols_[y].name;
                   });
  return o;
}

const std::vector<Rela>& Object::relocations(size_t i) const {
  return i < relas_.size() ? relas_[i] : kNoRelas;
}

std::span<const uint8_t> Object::data(size_t i) const {
  const auto& s = sections_.at(i);
  // Such a section has a size but no bytes in the file, so its offset and size must not be used to
  // cut a span.
  if (s.type == SHT_NOBITS) return {};
  return std::span<const uint8_t>(bytes_).subspan(s.offset, s.size);
}

int Object::find_section(const std::string& name) const {
  for (size_t i = 0; i < sections_.size(); ++i)
    if (sections_[i].name == name) return static_cast<int>(i);
  return -1;
}

int Object::find_symbol(const std::string& name) const {
  // The search lands on the first name not less than the wanted one, which may be a different
  // name, hence the comparison after it.
  auto it = std::lower_bound(
      globals_by_name_.begin(), globals_by_name_.end(), name,
      [&](uint32_t i, const std::string& n) { return symbols_[i].name < n; });
  if (it == globals_by_name_.end() || symbols_[*it].name != name) return -1;
  return static_cast<int>(*it);
}

std::optional<Target> Object::pointer_at(size_t section,
                                         uint64_t offset) const {
  const std::vector<Rela>& list = relocations(section);
  auto first = std::lower_bound(
      list.begin(), list.end(), offset,
      [](const Rela& r, uint64_t off) { return r.offset < off; });
  for (auto it = first; it != list.end() && it->offset == offset; ++it) {
    const Rela& r = *it;
    // Only this type writes a full 64-bit address; the others cannot describe a pointer field.
    if (r.type != R_X86_64_64) continue;
    const Symbol& s = symbols_[r.sym];
    if (s.shndx == SHN_UNDEF)
      return Target{0, static_cast<uint64_t>(r.addend), s.name, r.sym};
    // Reserved indexes such as SHN_ABS lie past the section table and name no place in the object.
    if (s.shndx >= sections_.size()) return std::nullopt;
    // A symbol at 0x20 with addend 8 gives offset 0x28. A negative addend works too, since the
    // unsigned sum wraps to the lower offset.
    return Target{s.shndx, s.value + static_cast<uint64_t>(r.addend), {}};
  }
  return std::nullopt;
}

std::optional<std::string> Object::string_at(const Target& t) const {
  if (t.section == 0 || t.section >= sections_.size()) return std::nullopt;
  auto d = data(t.section);
  if (t.offset >= d.size()) return std::nullopt;
  const char* p = reinterpret_cast<const char*>(d.data() + t.offset);
  size_t n = strnlen(p, d.size() - t.offset);
  // The scan reached the end of the section without meeting a NUL, so the text is unterminated.
  if (n == d.size() - t.offset) return std::nullopt;
  return std::string(p, n);
}

// Pairs are appended as they are read, so after a failure *out may already hold the earlier ones.
bool read_modinfo(const Object& obj,
                  std::vector<std::pair<std::string, std::string>>* out,
                  std::string* err) {
  int count = 0, idx = -1;
  for (size_t i = 0; i < obj.sections().size(); ++i)
    if (obj.sections()[i].name == ".modinfo") {
      ++count;
      idx = static_cast<int>(i);
    }
  if (count != 1) {
    *err = count ? "more than one .modinfo section" : "no .modinfo section";
    return false;
  }
  auto d = obj.data(idx);
  // This final NUL is what stops the std::string construction below from reading past the section.
  if (d.empty() || d.back() != 0) {
    *err = ".modinfo does not end with a NUL";
    return false;
  }
  size_t pos = 0;
  while (pos < d.size()) {
    const char* p = reinterpret_cast<const char*>(d.data() + pos);
    std::string text(p);
    pos += text.size() + 1;
    auto eq = text.find('=');
    // The split is at the first '=', so a value may contain more of them. An empty text is
    // refused, which rules out zero padding between texts.
    if (text.empty() || eq == std::string::npos || eq == 0) {
      *err = ".modinfo holds a text that is not key=value: \"" +
             imagetool::printable(text) + "\"";
      return false;
    }
    out->emplace_back(text.substr(0, eq), text.substr(eq + 1));
  }
  return true;
}

}  // namespace modelf
