// Reading module files: the ELF64 relocatable object inside, its .modinfo
// texts, its module record and export table as relocations describe them,
// and the signature block appended to the file. Shared by the module
// finaliser and the module host. The headers, sections and symbols come
// from the tools' one ELF reader (tools/imagelib/elf_reader.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace modelf {

inline constexpr char kSignatureMagic[] = "~Module signature appended~\n";
inline constexpr size_t kSignatureMagicLen = sizeof(kSignatureMagic) - 1;
inline constexpr char kVermagic[] = "7.0.14-44-morlane SMP preempt mod_unload ";

// The 12-byte descriptor in front of the magic text.
struct SignatureDescriptor {
  uint8_t algo;        // 0
  uint8_t hash;        // 0
  uint8_t id_type;     // 2: PKCS#7
  uint8_t signer_len;  // 0
  uint8_t key_id_len;  // 0
  uint8_t pad[3];
  uint8_t sig_len_be[4];  // big-endian length of the PKCS#7 block
};
static_assert(sizeof(SignatureDescriptor) == 12);
inline constexpr uint8_t kSignatureKindPkcs7 = 2;

// Where the parts of a signed module file lie.
struct SignedLayout {
  size_t body_len;  // the module object, the signed content
  size_t sig_off;   // the PKCS#7 block
  size_t sig_len;
};
// Splits a file into module and signature; false with a reason when the
// file carries no well-formed signature block.
bool split_signature(std::span<const uint8_t> file, SignedLayout* out,
                     std::string* err);
// The 12-byte descriptor and magic that follow a PKCS#7 block of len bytes.
std::vector<uint8_t> signature_trailer(size_t sig_len);

// Relocation types the kernel core's loader applies.
enum : uint32_t {
  R_X86_64_64 = 1,
  R_X86_64_PC32 = 2,
  R_X86_64_32 = 10,
  R_X86_64_32S = 11,
  R_X86_64_PLT32 = 4,
};
const char* reloc_name(uint32_t type);  // null when not supported

struct Section {
  std::string name;
  uint32_t type;
  uint64_t flags;
  uint64_t offset;
  uint64_t size;
  uint64_t align;
  uint32_t link;
  uint32_t info;
  uint64_t entsize;
};

struct Symbol {
  std::string name;
  uint64_t value;
  uint64_t size;
  uint16_t shndx;
  uint8_t bind;
  uint8_t type;
};

struct Rela {
  uint64_t offset;
  uint32_t type;
  uint32_t sym;
  int64_t addend;
};

// A location in the object: a section and an offset inside it, or an
// undefined symbol (section 0) with an addend.
struct Target {
  uint16_t section;
  uint64_t offset;
  std::string undefined;  // name when section == 0
  uint32_t symbol = 0;    // the undefined symbol's index when section == 0
};

inline constexpr uint32_t SHT_PROGBITS = 1, SHT_SYMTAB = 2, SHT_STRTAB = 3,
                          SHT_RELA = 4, SHT_NOBITS = 8, SHT_REL = 9;
inline constexpr uint64_t SHF_WRITE = 1, SHF_ALLOC = 2, SHF_EXECINSTR = 4;
inline constexpr uint16_t SHN_UNDEF = 0, SHN_ABS = 0xfff1, SHN_COMMON = 0xfff2;
inline constexpr uint8_t STB_LOCAL = 0, STB_GLOBAL = 1, STB_WEAK = 2;

class Object {
 public:
  // Parses an ELF64 x86-64 relocatable object (the bytes are copied).
  static std::optional<Object> parse(std::span<const uint8_t> bytes,
                                     std::string* err);

  const std::vector<Section>& sections() const { return sections_; }
  const std::vector<Symbol>& symbols() const { return symbols_; }
  // Relocations that apply to section i (empty when none), sorted by
  // offset: each lies inside the section, as wide as its type writes, and
  // no two overlap.
  const std::vector<Rela>& relocations(size_t i) const;
  std::span<const uint8_t> data(size_t i) const;
  int find_section(const std::string& name) const;  // -1 when absent
  // The first global or weak symbol of that name, defined or not; -1.
  int find_symbol(const std::string& name) const;
  const std::vector<uint8_t>& bytes() const { return bytes_; }

  // What the 64-bit field at (section, offset) points to after linking:
  // nullopt when no R_X86_64_64 relocation covers it.
  std::optional<Target> pointer_at(size_t section, uint64_t offset) const;
  // The NUL-terminated text at a target inside a section with data.
  std::optional<std::string> string_at(const Target& t) const;

 private:
  std::vector<uint8_t> bytes_;
  std::vector<Section> sections_;
  std::vector<Symbol> symbols_;
  std::vector<std::vector<Rela>> relas_;
  std::vector<uint32_t> globals_by_name_;  // non-local symbols, by name
};

// The .modinfo texts in file order; false with a reason when the section is
// missing, not one block of NUL-terminated key=value texts.
bool read_modinfo(const Object& obj,
                  std::vector<std::pair<std::string, std::string>>* out,
                  std::string* err);

}  // namespace modelf
