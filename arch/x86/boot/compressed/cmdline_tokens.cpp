#include "cmdline_tokens.h"

#include "char_class.h"
#include "number_parse.h"

namespace {

// The element of a comma list at str equals option: option's characters,
// then ',' or the end.
bool element_equals(const char* str, const char* option) {
  while (*option) {
    if (*str != *option) return false;
    ++str;
    ++option;
  }
  return *str == '\0' || *str == ',';
}

constexpr int kIntMax = 0x7fffffff;

}  // namespace

char* skip_spaces(const char* str) {
  while (char_is_space(*str)) ++str;
  return const_cast<char*>(str);
}

char* next_arg(char* args, char** param, char** val) {
  bool in_quote = false;
  bool quoted = false;
  if (*args == '"') {
    ++args;
    in_quote = true;
    quoted = true;
  }

  unsigned i = 0;
  unsigned equals = 0;  // 0: no split (an '=' first is an ordinary character)
  for (; args[i]; ++i) {
    if (char_is_space(args[i]) && !in_quote) break;
    if (equals == 0 && args[i] == '=') equals = i;
    if (args[i] == '"') in_quote = !in_quote;
  }

  *param = args;
  if (equals == 0) {
    *val = nullptr;
  } else {
    args[equals] = '\0';
    *val = args + equals + 1;
    if (**val == '"') {
      ++*val;
      if (args[i - 1] == '"') args[i - 1] = '\0';
    }
  }
  // An argument that opened with a quote loses its closing quote, split or
  // not. i > 0 keeps the write inside the argument.
  if (quoted && i > 0 && args[i - 1] == '"') args[i - 1] = '\0';

  char* next;
  if (args[i]) {
    args[i] = '\0';
    next = args + i + 1;
  } else {
    next = args + i;
  }
  return skip_spaces(next);
}

bool parse_option_str(const char* str, const char* option) {
  while (*str) {
    if (element_equals(str, option)) return true;
    while (*str && *str != ',') ++str;
    if (*str == ',') ++str;
  }
  return false;
}

int get_option(char** str, int* pint) {
  char* cur = *str;
  if (cur == nullptr || *cur == '\0') return 0;

  const bool negative = *cur == '-';
  if (negative) ++cur;
  const u32 low = static_cast<u32>(simple_strtoull(cur, str, 0));
  if (pint) *pint = static_cast<int>(negative ? 0u - low : low);

  if (*str == cur) return 0;  // no digit
  if (**str == ',') {
    ++*str;
    return 2;
  }
  if (**str == '-') return 3;
  return 1;
}

char* get_options(const char* str, int nints, int* ints) {
  const bool count_only = nints == 0;
  char* cur = const_cast<char*>(str);
  // 64-bit: a range can add up to 2^32 numbers to the count.
  s64 i = 1;

  while (i < nints || count_only) {
    int* pint = count_only ? ints : ints + i;
    const int res = get_option(&cur, pint);
    if (res == 0) break;
    if (res == 3) {
      // A range a-b: store a .. b-1 while there is room, then go on with b
      // as the next element.
      const int first = *pint;
      ++cur;  // the '-'
      const int last =
          static_cast<int>(static_cast<u32>(simple_strtoll(cur, nullptr, 0)));
      const s64 span = static_cast<s64>(last) - first;
      if (span < 0) break;
      s64 room = count_only ? 0 : nints - i;
      for (int x = first; room > 0 && x < last; ++x, --room) *pint++ = x;
      i += span - 1;
    }
    ++i;
    if (res == 1) break;
  }
  ints[0] = static_cast<int>(i - 1 > kIntMax ? kIntMax : i - 1);
  return cur;
}
