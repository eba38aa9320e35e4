// The words that, starting a word of the command line, turn physical
// placement randomisation off: the kernel core will honour a memory layout
// of its own there.
#include "char_class.h"
#include "stub_cmdline.h"
#include "stub_string.h"

const char kaslr_veto_options[KASLR_VETO_WORDS][11] = {
    "mem=", "memmap=", "hugepages="};
const char* kaslr_veto_hit;

const char* find_kaslr_veto_word(const char* cmdline) {
  kaslr_veto_hit = nullptr;
  if (!cmdline) return nullptr;
  for (const char* word : kaslr_veto_options) {
    // Only the first occurrence of each word counts.
    const char* found = strstr(cmdline, word);
    if (found && (found == cmdline || char_is_space(found[-1]))) {
      kaslr_veto_hit = word;
      break;
    }
  }
  return kaslr_veto_hit;
}
