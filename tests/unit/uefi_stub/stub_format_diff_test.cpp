// The formatter against the C library's snprintf over random formats: the
// stored bytes and the result must be equal. The generator keeps to what
// the C library defines and leaves out the cases where the stub's formatter
// deliberately differs (stub_format_test.cpp has those with its own values):
// %p, %#x/%#X of 0 with a digit position, unsupported directives, %lc of 0,
// unpaired surrogates, and a multibyte character cut by the buffer's end.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "stub_format.h"

// Reads a[0] to a[7] whatever the format uses, so the array must have at least eight entries.
int libc_snprintf8(char* buf, size_t size, const char* fmt, const u64* a);

namespace {

// One random case. The two argument lists run in parallel, slot by slot, and differ only for %ls,
// where the stub reads UTF-16 and the C library reads wchar_t text.
struct Generated {
  std::string fmt;
  std::vector<u64> stub_args;
  std::vector<u64> libc_args;
  bool deliberate_difference = false;
};

class Generator {
 public:
  explicit Generator(u32 seed) : rng_(seed) {}

  // Clears the strings of the previous case, so the pointers in an earlier Generated are dead once
  // this is called again.
  Generated next() {
    Generated g;
    texts_.clear();
    wides_.clear();
    wide32_.clear();
    // A directive stores at most one string and there are at most three directives, so the vectors
    // never grow past this. Growth would move the strings, and pointers already handed out to
    // short ones, whose text lies inside the object, would dangle.
    texts_.reserve(4);
    wides_.reserve(4);
    wide32_.reserve(4);
    const int directives = pick(1, 3);
    literal(g);
    for (int i = 0; i < directives; ++i) {
      directive(g);
      literal(g);
    }
    return g;
  }

  // Storage the arguments point into, alive until the next case.
  std::vector<std::string> texts_;
  std::vector<std::u16string> wides_;
  std::vector<std::wstring> wide32_;

 private:
  int pick(int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng_);
  }
  bool chance(int percent) { return pick(1, 100) <= percent; }

  int printable_except_percent() {
    const int c = pick(0x20, 0x7e);
    // A bare percent sign would start an unplanned directive, so it becomes a full stop; literal()
    // writes "%%" on purpose.
    return c == '%' ? '.' : c;
  }

  void add(Generated& g, u64 value) {
    g.stub_args.push_back(value);
    g.libc_args.push_back(value);
  }

  void literal(Generated& g) {
    const int n = pick(0, 4);
    for (int i = 0; i < n; ++i) {
      if (chance(10))
        g.fmt += "%%";
      else
        g.fmt += static_cast<char>(printable_except_percent());
    }
  }

  // Favours values at the edges: 0, small numbers of both signs, a single set bit, and the top
  // four values, which read as -1 to -4 when signed. The rest are random in 64 or 32 bits.
  u64 number() {
    switch (pick(0, 5)) {
      case 0:
        return 0;
      case 1:
        return static_cast<u64>(pick(-300, 300));
      case 2:
        return std::uniform_int_distribution<u64>()(rng_);
      case 3:
        return 0x8000000000000000ull >> pick(0, 63);
      case 4:
        return ~0ull - static_cast<u64>(pick(0, 3));
      default:
        return static_cast<u32>(std::uniform_int_distribution<u64>()(rng_));
    }
  }

  // A code point that UTF-16 holds: mostly ASCII, some of each length.
  u32 code_point(bool bmp_only) {
    switch (pick(0, bmp_only ? 2 : 3)) {
      case 0:
        return static_cast<u32>(pick(0x20, 0x7e));
      case 1:
        return static_cast<u32>(pick(0x80, 0x7ff));
      case 2: {
        u32 cp;
        // Draws again while the value is a surrogate, since that is no character on its own.
        do cp = static_cast<u32>(pick(0x800, 0xffff));
        while (cp >= 0xd800 && cp <= 0xdfff);
        return cp;
      }
      default:
        return static_cast<u32>(pick(0x10000, 0x10ffff));
    }
  }

  void directive(Generated& g) {
    static const char* const kConversions[] = {"d", "i", "u", "o",  "x",
                                               "X", "c", "s", "ls", "lc"};
    const std::string conv = kConversions[pick(0, 9)];
    const bool text =
        conv == "c" || conv == "s" || conv == "ls" || conv == "lc";
    const bool character = conv == "c" || conv == "lc";

    std::string flags;
    // Text conversions get only the minus flag, because C leaves '#' and '0' undefined for them;
    // the decimal ones below go without '#' for the same reason.
    if (text) {
      if (chance(30)) flags += '-';
    } else {
      const char* allowed = conv == "d" || conv == "i" ? "-+ 0"
                            : conv == "u"              ? "-+ 0"
                                                       : "-+ #0";
      for (const char* f = allowed; *f; ++f)
        if (chance(25)) flags += *f;
    }
    g.fmt += '%';
    g.fmt += flags;

    if (chance(50)) {
      if (chance(30)) {
        g.fmt += '*';
        add(g, static_cast<u64>(static_cast<s64>(pick(-30, 30))));
      } else {
        g.fmt += std::to_string(pick(0, 30));
      }
    }
    int precision = -1;
    if (!character && chance(50)) {
      g.fmt += '.';
      if (chance(30)) {
        g.fmt += '*';
        const int p = pick(-5, 30);
        add(g, static_cast<u64>(static_cast<s64>(p)));
        // A negative star precision counts as none given, which differs from 0: with 0, a zero
        // value prints no digits.
        precision = p < 0 ? -1 : p;
      } else if (chance(15)) {
        precision = 0;  // "." alone
      } else {
        precision = pick(0, 30);
        g.fmt += std::to_string(precision);
      }
    }

    if (!text) {
      static const char* const kLengths[] = {"", "hh", "h", "l", "ll"};
      const std::string length = kLengths[pick(0, 4)];
      g.fmt += length + conv;
      u64 value = number();
      add(g, value);
      // Cuts the value to what the conversion will read, because the test for zero below depends
      // on it: 0x100 under "hh" is 0. Both argument lists keep the full value.
      if (length == "hh")
        value &= 0xff;
      else if (length == "h")
        value &= 0xffff;
      else if (length.empty())
        value &= 0xffffffff;
      const bool alt_hex =
          flags.find('#') != std::string::npos && (conv == "x" || conv == "X");
      // With precision 0 both formatters print nothing for zero, so that case stays in the
      // comparison.
      if (alt_hex && value == 0 && precision != 0)
        g.deliberate_difference = true;
      return;
    }

    g.fmt += conv;
    if (conv == "c") {
      add(g, static_cast<u64>(pick(1, 255)));
    } else if (conv == "lc") {
      const u32 cp = code_point(true);
      g.stub_args.push_back(cp);
      g.libc_args.push_back(cp);
    } else if (conv == "s") {
      std::string s;
      for (int n = pick(0, 12); n > 0; --n)
        s += static_cast<char>(pick(0x20, 0x7e));
      texts_.push_back(s);
      add(g, reinterpret_cast<uintptr_t>(texts_.back().c_str()));
    } else {
      std::u16string w;
      std::wstring w32;
      for (int n = pick(0, 8); n > 0; --n) {
        const u32 cp = code_point(false);
        w32 += static_cast<wchar_t>(cp);
        if (cp >= 0x10000) {
          // For U+1F600 the high unit is 0xd800 + (0xf600 >> 10) = 0xd83d and the low unit is
          // 0xdc00 + 0x200 = 0xde00. The low unit needs no subtraction, as 0x10000 has no bits in
          // the lower ten.
          w += static_cast<char16_t>(0xd800 + ((cp - 0x10000) >> 10));
          w += static_cast<char16_t>(0xdc00 + (cp & 0x3ff));
        } else {
          w += static_cast<char16_t>(cp);
        }
      }
      wides_.push_back(w);
      wide32_.push_back(w32);
      g.stub_args.push_back(reinterpret_cast<uintptr_t>(wides_.back().c_str()));
      g.libc_args.push_back(
          reinterpret_cast<uintptr_t>(wide32_.back().c_str()));
    }
  }

  std::mt19937 rng_;
};

// full is the length without the NUL, so a size of full loses the last byte and full + 1 fits
// exactly. Size 0 must store nothing, and size 1 leaves room for the NUL alone.
size_t pick_size(std::mt19937& rng, size_t full) {
  switch (std::uniform_int_distribution<int>(0, 5)(rng)) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
      return full;
    case 3:
      return full + 1;
    case 4:
      return 512;
    default:
      return std::uniform_int_distribution<size_t>(0, full + 2)(rng);
  }
}

TEST(FormatDifferential, MatchesTheCLibraryOnRandomDirectives) {
  constexpr int kCases = 30000;
  Generator gen(0x5eed1234);
  // Sizes come from a generator of their own, so drawing them does not shift the sequence of
  // formats.
  std::mt19937 sizes(77);
  int compared = 0;
  for (int i = 0; i < kCases; ++i) {
    Generated g = gen.next();
    if (g.deliberate_difference) continue;
    ASSERT_LE(g.stub_args.size(), 8u);
    // Both calls pass eight slots, so the unused ones are filled with 0; the format does not read
    // them.
    g.stub_args.resize(8, 0);
    g.libc_args.resize(8, 0);

    char full[600];
    const int full_length =
        libc_snprintf8(full, sizeof full, g.fmt.c_str(), g.libc_args.data());
    ASSERT_GE(full_length, 0) << g.fmt;
    ASSERT_LT(full_length, static_cast<int>(sizeof full)) << g.fmt;
    // At this size, size - 1 bytes and the NUL fit, so full[size - 1] is the first byte lost. For
    // C3 A9 at size 2 that is A9, a continuation byte, and the case is skipped.
    const size_t size = pick_size(sizes, static_cast<size_t>(full_length));
    // The stub never stores part of a UTF-8 character; skip cuts inside one.
    if (size > 0 && size <= static_cast<size_t>(full_length) &&
        (static_cast<u8>(full[size - 1]) & 0xc0) == 0x80)
      continue;

    char want[600], got[600];
    // Both buffers start with the same filler and are compared over all 600 bytes, so a write past
    // size shows up as well as a wrong character.
    std::memset(want, '~', sizeof want);
    std::memset(got, '~', sizeof got);
    const int want_length =
        libc_snprintf8(want, size, g.fmt.c_str(), g.libc_args.data());
    const u64* a = g.stub_args.data();
    const int got_length = stub_snprintf(got, size, g.fmt.c_str(), a[0], a[1],
                                         a[2], a[3], a[4], a[5], a[6], a[7]);
    // Holds for cut output too: the result is the length of the whole text, not of the part
    // stored.
    ASSERT_EQ(got_length, want_length)
        << "format \"" << g.fmt << "\" size " << size;
    ASSERT_EQ(std::string(got, sizeof got), std::string(want, sizeof want))
        << "format \"" << g.fmt << "\" size " << size;
    ++compared;
  }
  // Most cases must really have been compared.
  EXPECT_GT(compared, kCases * 3 / 4);
}

}  // namespace
