#include "elf64.h"

#include "file_io.h"

namespace imagetool {

void Elf64File::fail(const std::string& why) const {
  throw tool_error(what_ + ": " + why);
}

void Elf64File::need(u64 offset, u64 size, const char* what) const {
  if (offset > bytes_.size() || size > bytes_.size() - offset)
    fail(std::string(what) + " lies outside the file");
}

Elf64File::Elf64File(std::vector<u8> bytes, std::string what)
    : bytes_(std::move(bytes)), what_(std::move(what)) {
  if (bytes_.size() < 64 || bytes_[0] != 0x7f || bytes_[1] != 'E' ||
      bytes_[2] != 'L' || bytes_[3] != 'F')
    fail("not an ELF file");
  if (bytes_[4] != 2) fail("not a 64-bit ELF file");
  if (bytes_[5] != 1) fail("not a little-endian ELF file");
  auto at = [&](u64 off, unsigned w) { return get_le(bytes_, off, w); };
  type_ = u16(at(0x10, 2));
  if (at(0x12, 2) != EM_X86_64_MACHINE) fail("not an x86-64 ELF file");
  entry_ = at(0x18, 8);
  phoff_ = at(0x20, 8);
  u64 shoff = at(0x28, 8);
  u64 phentsize = at(0x36, 2), phnum = at(0x38, 2);
  u64 shentsize = at(0x3a, 2), shnum = at(0x3c, 2), shstrndx = at(0x3e, 2);

  if (phnum) {
    if (phentsize != 56) fail("program headers are not 56 bytes each");
    need(phoff_, phnum * 56, "program-header table");
  }
  for (u64 i = 0; i < phnum; ++i) {
    u64 p = phoff_ + i * 56;
    segments_.push_back({u32(at(p, 4)), u32(at(p + 4, 4)), at(p + 8, 8),
                         at(p + 16, 8), at(p + 24, 8), at(p + 32, 8),
                         at(p + 40, 8), at(p + 48, 8)});
    const ElfSegment& s = segments_.back();
    if (s.type == PT_LOAD_TYPE) need(s.offset, s.filesz, "a PT_LOAD segment");
  }

  if (shnum) {
    if (shentsize != 64) fail("section headers are not 64 bytes each");
    need(shoff, shnum * 64, "section-header table");
  }
  for (u64 i = 0; i < shnum; ++i) {
    u64 s = shoff + i * 64;
    ElfSection sec{{},
                   u32(at(s + 4, 4)),
                   at(s + 8, 8),
                   at(s + 16, 8),
                   at(s + 24, 8),
                   at(s + 32, 8),
                   u32(at(s + 40, 4)),
                   u32(at(s + 44, 4)),
                   at(s + 56, 8)};
    if (sec.type != SHT_NOBITS_TYPE && sec.type != 0)
      need(sec.offset, sec.size, "a section");
    sections_.push_back(sec);
  }
  auto string_at = [&](const ElfSection& tab, u64 index) {
    if (tab.type == SHT_NOBITS_TYPE) fail("a string table has no bytes");
    need(tab.offset, tab.size, "a string table");
    if (index >= tab.size) fail("string index outside its table");
    std::string out;
    for (u64 j = tab.offset + index; j < tab.offset + tab.size && bytes_[j];
         ++j)
      out.push_back(char(bytes_[j]));
    return out;
  };
  if (shnum) {
    if (shstrndx >= shnum) fail("section-name table index out of range");
    const ElfSection names = sections_[shstrndx];
    for (u64 i = 0; i < shnum; ++i) {
      u64 name_index = at(shoff + i * 64, 4);
      sections_[i].name = string_at(names, name_index);
    }
  }
  for (const ElfSection& sec : sections_) {
    if (sec.type != SHT_SYMTAB_TYPE) continue;
    if (sec.entsize != 24) fail("symbol entries are not 24 bytes each");
    if (sec.link >= sections_.size()) fail("symbol-name table out of range");
    const ElfSection& strtab = sections_[sec.link];
    for (u64 off = sec.offset; off + 24 <= sec.offset + sec.size; off += 24) {
      symbols_.push_back({string_at(strtab, at(off, 4)), at(off + 8, 8),
                          at(off + 16, 8), u16(at(off + 6, 2)),
                          u8(at(off + 4, 1))});
    }
  }
}

const ElfSection* Elf64File::section(const std::string& name) const {
  for (const ElfSection& s : sections_)
    if (s.name == name) return &s;
  return nullptr;
}

std::optional<u64> Elf64File::symbol_value(const std::string& name) const {
  for (const ElfSymbol& s : symbols_)
    if (s.name == name && s.shndx != SHN_UNDEF_INDEX) return s.value;
  return std::nullopt;
}

u64 Elf64File::require_symbol(const std::string& name) const {
  auto v = symbol_value(name);
  if (!v) fail("symbol " + name + " is not defined");
  return *v;
}

std::vector<ElfReloc> Elf64File::relocations(const ElfSection& rela) const {
  if (rela.type != SHT_RELA_TYPE) fail(rela.name + " is not a RELA section");
  if (rela.entsize != 24) fail(rela.name + ": entries are not 24 bytes each");
  std::vector<ElfReloc> out;
  for (u64 off = rela.offset; off + 24 <= rela.offset + rela.size; off += 24) {
    u64 info = get_le(bytes_, off + 8, 8);
    out.push_back({get_le(bytes_, off, 8), u32(info), u32(info >> 32),
                   s64(get_le(bytes_, off + 16, 8))});
  }
  return out;
}

u64 Elf64File::read_at_address(u64 address, unsigned width) const {
  for (const ElfSection& s : sections_) {
    if (!(s.flags & SHF_ALLOC_FLAG) || s.type == SHT_NOBITS_TYPE) continue;
    if (address >= s.addr && address - s.addr + width <= s.size)
      return get_le(bytes_, s.offset + (address - s.addr), width);
  }
  fail("no file-backed section holds address " + hex(address));
}

}  // namespace imagetool
