// The points of the hand-off contract (docs/kernel-core.md) that follow
// from a few numbers alone: where the kernel core was placed and the paging
// depth it was handed. Pure functions, so that the probe and the host tests
// share them.
#pragma once

#include "hw/types.h"

namespace probe {

inline constexpr u64 HANDOFF_MIB = 1ull << 20;
inline constexpr u64 HANDOFF_ALIGN = 2 * HANDOFF_MIB;
inline constexpr u64 HANDOFF_LOAD_FLOOR = 16 * HANDOFF_MIB;
inline constexpr u64 HANDOFF_VIRT_CEILING = 1024 * HANDOFF_MIB;
// The virtual base is this plus the virtual offset V.
inline constexpr u64 HANDOFF_TOP_2G = 0xffffffff80000000ull;

struct HandoffFacts {
  u64 load_phys;        // P, where the core's first byte lies
  u64 virt_base;        // where the core runs once mapped: top 2 GiB + V
  u64 span;             // kernel_total_size
  bool five_level;      // CR4.LA57 at entry
  bool processor_la57;  // CPUID.(EAX=7,ECX=0):ECX bit 16
  // The command line holds no5lvl as every reader of the image takes it,
  // and as at least one may take it (see the two functions below).
  bool no5lvl_for_all, no5lvl_for_some;
  // boot_params names 32-bit UEFI firmware, which hands over 4-level paging
  // whatever the processor has.
  bool firmware_32bit;
};

enum HandoffFault : u32 {
  LOAD_BELOW_FLOOR = 1u << 0,
  LOAD_MISALIGNED = 1u << 1,
  VIRT_OUT_OF_RANGE = 1u << 2,
  VIRT_MISALIGNED = 1u << 3,
  FIVE_LEVEL_WITHOUT_LA57 = 1u << 4,
  FIVE_LEVEL_DESPITE_NO5LVL = 1u << 5,
  FOUR_LEVEL_DESPITE_LA57 = 1u << 6,
};

// The faults of the placement and the paging depth, as a mask.
constexpr u32 handoff_faults(const HandoffFacts& f) {
  u32 faults = 0;
  if (f.load_phys < HANDOFF_LOAD_FLOOR) faults |= LOAD_BELOW_FLOOR;
  if (f.load_phys % HANDOFF_ALIGN) faults |= LOAD_MISALIGNED;
  const u64 offset = f.virt_base - HANDOFF_TOP_2G;
  if (f.virt_base < HANDOFF_TOP_2G || offset < HANDOFF_LOAD_FLOOR ||
      f.span > HANDOFF_VIRT_CEILING || offset > HANDOFF_VIRT_CEILING - f.span)
    faults |= VIRT_OUT_OF_RANGE;
  if (f.virt_base % HANDOFF_ALIGN) faults |= VIRT_MISALIGNED;
  if (f.five_level && !f.processor_la57) faults |= FIVE_LEVEL_WITHOUT_LA57;
  if (f.five_level && f.no5lvl_for_all) faults |= FIVE_LEVEL_DESPITE_NO5LVL;
  if (!f.five_level && f.processor_la57 && !f.no5lvl_for_some &&
      !f.firmware_32bit)
    faults |= FOUR_LEVEL_DESPITE_LA57;
  return faults;
}

// The image reads its command line twice over: the boot-protocol stub
// splits words at every byte from 0x01 to 0x20 and knows no quotes; the
// UEFI stub splits at 0x09-0x0d, 0x20 and 0xa0 outside double quotes,
// strips an argument's quotes, takes "no5lvl=<anything>" as no5lvl too and
// stops at "--". `text` holds at most `limit` bytes up to its NUL.

namespace handoff_detail {
constexpr bool splits_for_all(u8 c) { return c == 0x20 || (c >= 9 && c <= 13); }
constexpr bool splits_for_some(u8 c) {
  return (c != 0 && c <= 0x20) || c == 0xa0;
}
constexpr u8 at(const char* text, u64 i) { return u8(text[i]); }
}  // namespace handoff_detail

// Whether the `n` bytes at `w`, double quotes left out, spell `word`.
constexpr bool spells(const char* w, u64 n, const char* word) {
  u64 k = 0;
  for (u64 i = 0; i < n; ++i) {
    if (w[i] == '"') continue;
    if (!word[k] || w[i] != word[k]) return false;
    ++k;
  }
  return !word[k];
}

// True when every reader sees the word no5lvl: the bare word, outside
// quotes, before any "--", and ending before `limit` (pass the shortest
// length any reader takes of the line).
constexpr bool no5lvl_for_all(const char* text, u64 limit) {
  using namespace handoff_detail;
  bool quoted = false;
  u64 i = 0;
  while (i < limit && text[i]) {
    if (splits_for_all(at(text, i))) {
      ++i;
      continue;
    }
    const u64 start = i;
    bool had_quote = false;
    while (i < limit && text[i] && (quoted || !splits_for_all(at(text, i)))) {
      if (text[i] == '"') quoted = !quoted, had_quote = true;
      ++i;
    }
    if (i >= limit) return false;  // cut by the limit: not a whole word
    if (spells(text + start, i - start, "--")) return false;
    if (!had_quote && spells(text + start, i - start, "no5lvl")) return true;
  }
  return false;
}

// True when some reader may see no5lvl: a word that, without its quotes,
// is no5lvl or starts with "no5lvl=", anywhere in the line; and true when
// the line runs past `limit`, where the rest cannot be read.
constexpr bool no5lvl_for_some(const char* text, u64 limit) {
  using namespace handoff_detail;
  constexpr char WORD[] = "no5lvl";
  u64 i = 0;
  while (i < limit && text[i]) {
    if (splits_for_some(at(text, i))) {
      ++i;
      continue;
    }
    u64 matched = 0;  // bytes of WORD matched, quotes skipped
    bool mismatch = false, with_value = false;
    for (; i < limit && text[i] && !splits_for_some(at(text, i)); ++i) {
      if (text[i] == '"' || mismatch || with_value) continue;
      if (matched < 6 && text[i] == WORD[matched])
        ++matched;
      else if (matched == 6 && text[i] == '=')
        with_value = true;
      else
        mismatch = true;
    }
    if (matched == 6 && !mismatch) return true;
  }
  return i >= limit;
}

}  // namespace probe
