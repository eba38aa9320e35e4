/*
 * Wraps the shared ELF reader in an object that owns the file's bytes and turns a refusal into a
 * tool_error naming the file. The constructor parses once; the lookups then search the stored
 * tables.
 */
#include "elf64.h"

#include <functional>

#include "file_io.h"
#include "shown_name.h"

namespace imagetool {

void Elf64File::fail(const std::string& why) const {
  throw tool_error(what_ + ": " + why);
}

Elf64File::Elf64File(std::vector<u8> bytes, std::string what)
    : bytes_(std::move(bytes)), what_(std::move(what)) {
  // Parsing reads bytes_, not the moved-from argument, because the names kept below point into
  // that buffer.
  elfread::Contents c;
  const std::string why = elfread::read_elf64(bytes_, &c);
  if (!why.empty()) fail(why);
  type_ = c.header.type;
  entry_ = c.header.entry;
  phoff_ = c.header.phoff;
  segments_ = std::move(c.segments);
  sections_ = std::move(c.sections);
  symbols_ = std::move(c.symbols);
  relocations_ = std::move(c.relocations);
}

const ElfSection* Elf64File::section(const std::string& name) const {
  for (const ElfSection& s : sections_)
    if (s.name == name) return &s;
  return nullptr;
}

std::optional<u64> Elf64File::symbol_value(const std::string& name) const {
  // Undefined entries are skipped, so one cannot hide a later definition; the first defined match
  // wins.
  for (const ElfSymbol& s : symbols_)
    if (s.name == name && s.shndx != SHN_UNDEF_INDEX) return s.value;
  return std::nullopt;
}

u64 Elf64File::require_symbol(const std::string& name) const {
  auto v = symbol_value(name);
  if (!v) fail("symbol " + name + " is not defined");
  return *v;
}

const std::vector<ElfReloc>& Elf64File::relocations(
    const ElfSection& rela) const {
  // The section is recognised by its address, so a copy is refused. std::less orders pointers even
  // into unrelated objects, and the subtraction below needs that check first.
  const std::less<const ElfSection*> below;
  if (below(&rela, sections_.data()) ||
      !below(&rela, sections_.data() + sections_.size()))
    fail(printable(rela.name) + " is not a section of this file");
  const u64 index = u64(&rela - sections_.data());
  if (rela.type != SHT_RELA_TYPE)
    fail(called("section", index, rela.name) + " is not a RELA section");
  return relocations_[size_t(&rela - sections_.data())];
}

u64 Elf64File::read_at_address(u64 address, unsigned width) const {
  for (const ElfSection& s : sections_) {
    if (!(s.flags & SHF_ALLOC_FLAG) || s.type == SHT_NOBITS_TYPE) continue;
    // Subtracting avoids wraparound. In a 0x10-byte section at 0x1000, address 0x100c leaves 4
    // bytes: width 4 fits, width 8 does not.
    if (address >= s.addr && address - s.addr <= s.size &&
        width <= s.size - (address - s.addr))
      return get_le(bytes_, s.offset + (address - s.addr), width);
  }
  fail("no file-backed section holds address " + hex(address));
}

}  // namespace imagetool
