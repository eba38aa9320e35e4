// The words that, starting a word of the command line, turn physical
// placement randomisation off: the kernel core will honour a memory layout
// of its own there.
#include "char_class.h"
#include "stub_cmdline.h"

const char kaslr_veto_options[KASLR_VETO_WORDS][11] = {
    "mem=", "memmap=", "hugepages="};
const char* kaslr_veto_hit;

namespace {

// Whether the text at s begins with word. The comparison ends at the first
// byte that differs, so it never reads past the line's NUL.
bool begins_with(const char* s, const char* word) {
  for (; *word; ++s, ++word)
    if (*s != *word) return false;
  return true;
}

}  // namespace

// One pass over the line. A word starts at the line's start or after any
// blank, inside double quotes or not, and an opening double quote is passed
// over as the option parser does. "--" does not end the scan: vetoing more
// often than the kernel core needs only costs randomness.
const char* find_kaslr_veto_word(const char* cmdline) {
  kaslr_veto_hit = nullptr;
  if (!cmdline) return nullptr;
  unsigned found = KASLR_VETO_WORDS;  // the table's first word seen so far
  bool word_start = true;
  for (const char* p = cmdline; *p && found; ++p) {
    if (char_is_space(*p)) {
      word_start = true;
      continue;
    }
    if (!word_start) continue;
    word_start = false;
    const char* word = *p == '"' ? p + 1 : p;
    for (unsigned i = 0; i < found; ++i) {
      if (begins_with(word, kaslr_veto_options[i])) {
        found = i;
        break;
      }
    }
  }
  if (found < KASLR_VETO_WORDS) kaslr_veto_hit = kaslr_veto_options[found];
  return kaslr_veto_hit;
}
