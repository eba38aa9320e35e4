// Writes the probe's pseudo-random block: probe_blob_gen <size> <file>.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "probe_blob.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: probe_blob_gen SIZE FILE\n");
    return 2;
  }
  char* end = nullptr;
  unsigned long long size = std::strtoull(argv[1], &end, 0);
  // Base 0 also takes hex such as 0x1000; text without digits parses as 0 and is refused here.
  if (!end || *end || size == 0 || size > (1ull << 31)) {
    std::fprintf(stderr, "probe_blob_gen: bad size %s\n", argv[1]);
    return 2;
  }
  std::vector<u8> data(size);
  u64 state = probe::BLOB_SEED, word = 0;
  // Zero makes the first blob_byte call draw a fresh word.
  unsigned left = 0;
  for (auto& b : data) b = probe::blob_byte(state, word, left);
  FILE* f = std::fopen(argv[2], "wb");
  // fclose counts too: buffered bytes may fail to be written only at that flush.
  if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size() ||
      std::fclose(f) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}
