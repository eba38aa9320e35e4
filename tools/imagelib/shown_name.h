// Names read from a file (sections, symbols, modules), as messages show
// them: a file's bytes never reach a terminal raw.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace imagetool {

// The bytes with each one outside printable ASCII, and the backslash that
// would make such an escape ambiguous, written as \xNN.
inline std::string printable(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x20 && b < 0x7f && b != '\\') {
      s += ch;
    } else {
      s += "\\x";
      s += kHex[b >> 4];
      s += kHex[b & 0xf];
    }
  }
  return s;
}

// "KIND NAME" ("symbol foo"), or for a nameless one "KIND INDEX (no name)"
// ("symbol 5 (no name)"), the name made printable.
inline std::string called(std::string_view kind, uint64_t index,
                          std::string_view name) {
  std::string s(kind);
  s += ' ';
  if (name.empty()) return s + std::to_string(index) + " (no name)";
  return s + printable(name);
}

// The name made printable, or for a nameless one "KIND INDEX (no name)":
// for a message that names the thing without saying its kind ("applies to
// .text", "applies to section 5 (no name)").
inline std::string name_or_index(std::string_view kind, uint64_t index,
                                 std::string_view name) {
  if (name.empty()) return called(kind, index, name);
  return printable(name);
}

// "KIND INDEX (NAME)" ("section 5 (.text)"), or "KIND INDEX" for a nameless
// one: for a message that names the thing by its index first.
inline std::string indexed(std::string_view kind, uint64_t index,
                           std::string_view name) {
  std::string s(kind);
  s += ' ';
  s += std::to_string(index);
  if (name.empty()) return s;
  return s + " (" + printable(name) + ")";
}

}  // namespace imagetool
