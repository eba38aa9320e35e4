// Fuzzes the word scanners against a word model, and runs the token helpers
// and number parsers on the same input, checking the pointers they return
// stay inside the text. Any sanitizer report or failed check is a finding.
//
// Input layout: byte 0 option length (mod 16), byte 1 buffer size (mod 33),
// byte 2 number base selector, byte 3 array size for get_options (mod 17),
// then the option bytes, then the line. NULs inside option and line are
// turned into 'a' so both stay one string.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "char_class.h"
#include "cmdline.h"
#include "cmdline_tokens.h"
#include "number_parse.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool blank(unsigned char c) { return c != 0 && c <= 0x20; }

struct Model {
  int flag = 0;
  int length = -1;
  std::string value;
};

Model model(const std::string& line, const std::string& opt) {
  Model m;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(static_cast<unsigned char>(line[i]))) ++i;
    size_t j = i;
    while (j < line.size() && !blank(static_cast<unsigned char>(line[j]))) ++j;
    if (j > i) {
      const std::string w = line.substr(i, j - i);
      if (m.flag == 0 && w == opt) m.flag = static_cast<int>(i) + 1;
      if (w.size() > opt.size() && w.compare(0, opt.size(), opt) == 0 &&
          w[opt.size()] == '=') {
        m.value = w.substr(opt.size() + 1);
        m.length = static_cast<int>(m.value.size());
      }
    }
    i = j;
  }
  return m;
}

// A heap copy of exactly text plus its NUL, so an overread is caught.
struct Text {
  explicit Text(const std::string& s) : bytes(s.size() + 1) {
    std::memcpy(bytes.data(), s.c_str(), s.size() + 1);
  }
  char* begin() { return bytes.data(); }
  char* end() { return bytes.data() + bytes.size() - 1; }  // the NUL
  bool inside(const char* p) { return p >= begin() && p <= end(); }
  std::vector<char> bytes;
};

void fuzz_scanners(const std::string& line, const std::string& opt,
                   int bufsize) {
  Text t(line);
  std::vector<char> buf(static_cast<size_t>(bufsize));
  const Model m = model(line, opt);
  check(cmdline_find_option_bool(t.begin(), opt.c_str()) == m.flag);
  const int n = cmdline_find_option(t.begin(), opt.c_str(),
                                    bufsize ? buf.data() : nullptr, bufsize);
  check(n == m.length);
  if (bufsize > 0)
    check(std::string(buf.data()) ==
          (n < 0 ? std::string() : m.value.substr(0, bufsize - 1)));
}

void fuzz_tokens(const std::string& line, const std::string& opt, int nints) {
  {
    Text t(line);
    char* p = skip_spaces(t.begin());
    check(t.inside(p));
    size_t rounds = 0;
    while (*p) {
      char *param, *val;
      char* next = next_arg(p, &param, &val);
      check(t.inside(next) && next > p);
      check(t.inside(param) && (val == nullptr || t.inside(val)));
      p = next;
      check(++rounds <= line.size());
    }
  }
  parse_option_str(line.c_str(), opt.c_str());
  {
    Text t(line);
    std::vector<int> ints(static_cast<size_t>(nints ? nints : 1));
    char* stop = get_options(t.begin(), nints, ints.data());
    check(t.inside(stop));
    check(ints[0] >= 0);
  }
  {
    Text t(line);
    char* p = t.begin();
    int v;
    for (size_t rounds = 0; rounds <= line.size(); ++rounds) {
      const int r = get_option(&p, &v);
      check(t.inside(p) && r >= 0 && r <= 3);
      if (r != 2) break;
    }
  }
}

void fuzz_numbers(const std::string& line, unsigned base) {
  Text t(line);
  char* end = nullptr;
  simple_strtoull(t.begin(), &end, base);
  check(t.inside(end));
  simple_strtoll(t.begin(), &end, base);
  check(t.inside(end));
  memparse(t.begin(), &end);
  check(t.inside(end));
  // Plain decimal digits: the C library is an oracle while nothing wraps.
  if (base == 10 && !line.empty() && line.size() < 19 &&
      line.find_first_not_of("0123456789") == std::string::npos) {
    check(simple_strtoull(t.begin(), &end, 10) ==
          std::strtoull(line.c_str(), nullptr, 10));
    check(end == t.end());
  }
}

std::string take(const uint8_t*& p, size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  for (char& c : s)
    if (c == '\0') c = 'a';
  p += n;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const size_t opt_len = data[0] % 16u;
  const int bufsize = data[1] % 33;
  const unsigned bases[] = {0, 8, 10, 16, 2, 36};
  const unsigned base = bases[data[2] % 6];
  const int nints = data[3] % 17;
  if (size < 4 + opt_len) return 0;
  const uint8_t* p = data + 4;
  const std::string opt = take(p, opt_len);
  const std::string line = take(p, size - 4 - opt_len);

  fuzz_scanners(line, opt, bufsize);
  fuzz_tokens(line, opt, nints);
  fuzz_numbers(line, base);
  return 0;
}
