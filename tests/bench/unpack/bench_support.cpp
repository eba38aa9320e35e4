// What the unpacker needs around it in the benchmark: the payload constants
// and a console that prints nothing (a fatal stop ends the program).
#include <cstdio>
#include <cstdlib>

#include "early_console.h"
#include "payload_constants.h"

const u8* input_data = nullptr;
u32 input_len = 0;
u32 output_len = 0;
u64 kernel_total_size = 0;
u64 core_bss_offset = 0;

void econ_write(const char*) {}
void econ_fatal(const char* message) {
  std::fprintf(stderr, "fatal: %s\n", message);
  std::abort();
}
