// A reader for little-endian x86-64 ELF64 files: program headers, section
// headers, the symbol table and relocation sections, as elf_reader.h reads
// and checks them. Every offset and size read from the file is checked
// against the file before use; a malformed file throws tool_error. Names
// are views into the file's bytes, which the reader owns: it is moved,
// never copied.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "elf_reader.h"
#include "hw/types.h"

namespace imagetool {

enum : u32 { PT_LOAD_TYPE = 1 };
enum : u32 { PF_EXEC = 1, PF_WRITE = 2, PF_READ = 4 };
enum : u32 {
  SHT_PROGBITS_TYPE = 1,
  SHT_SYMTAB_TYPE = 2,
  SHT_RELA_TYPE = 4,
  SHT_NOBITS_TYPE = 8,
  SHT_REL_TYPE = 9,
};
enum : u64 {
  SHF_WRITE_FLAG = 1,
  SHF_ALLOC_FLAG = 2,
  SHF_EXEC_FLAG = 4,
  SHF_TLS_FLAG = 0x400,
};
enum : u16 { SHN_UNDEF_INDEX = 0, SHN_ABS_INDEX = 0xfff1 };
enum : u8 { STB_GLOBAL_BIND = 1 };  // st_info's upper four bits
enum : u16 { ET_EXEC_TYPE = 2, ET_DYN_TYPE = 3, EM_X86_64_MACHINE = 62 };

// x86-64 relocation kinds the tools name.
enum : u32 {
  R_X86_64_NONE = 0,
  R_X86_64_64 = 1,
  R_X86_64_PC32 = 2,
  R_X86_64_PLT32 = 4,
  R_X86_64_RELATIVE = 8,
  R_X86_64_32 = 10,
  R_X86_64_32S = 11,
  R_X86_64_PC16 = 13,
  R_X86_64_PC8 = 15,
  R_X86_64_PC64 = 24,
};

// The records as the shared reader gives them.
using ElfSegment = elfread::ProgramHeader;
using ElfSection = elfread::SectionHeader;
using ElfSymbol = elfread::SymbolEntry;

// offset: the field's address (executables: its virtual address).
using ElfReloc = elfread::Relocation;

class Elf64File {
 public:
  // Parses bytes; `what` names the file in error messages.
  Elf64File(std::vector<u8> bytes, std::string what);
  Elf64File(const Elf64File&) = delete;
  Elf64File& operator=(const Elf64File&) = delete;

  const std::vector<u8>& bytes() const { return bytes_; }
  const std::string& what() const { return what_; }
  u16 type() const { return type_; }
  u64 entry() const { return entry_; }
  u64 phoff() const { return phoff_; }
  const std::vector<ElfSegment>& segments() const { return segments_; }
  const std::vector<ElfSection>& sections() const { return sections_; }
  const std::vector<ElfSymbol>& symbols() const { return symbols_; }

  const ElfSection* section(const std::string& name) const;
  std::optional<u64> symbol_value(const std::string& name) const;
  // Value of a symbol that must exist.
  u64 require_symbol(const std::string& name) const;
  // Relocation entries of one of this file's SHT_RELA sections; those that
  // apply to a section are sorted by field, none overlaps another and each
  // lies inside that section. Those of a section whose sh_link names the
  // symbol table each name one of symbols(); only a loaded (dynamic)
  // relocation section may link another.
  const std::vector<ElfReloc>& relocations(const ElfSection& rela) const;
  // Little-endian value stored at a virtual address inside a file-backed
  // section.
  u64 read_at_address(u64 address, unsigned width) const;

 private:
  [[noreturn]] void fail(const std::string& why) const;

  std::vector<u8> bytes_;
  std::string what_;
  u16 type_ = 0;
  u64 entry_ = 0, phoff_ = 0;
  std::vector<ElfSegment> segments_;
  std::vector<ElfSection> sections_;
  std::vector<ElfSymbol> symbols_;
  std::vector<std::vector<ElfReloc>> relocations_;  // by section index
};

}  // namespace imagetool
