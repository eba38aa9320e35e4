/*
 * Passes the unpacker's message to the console and returns to it.
 */
#include "efi_stub_entry.h"
#include "stub_console.h"

void decompress_failure_notice(const char* message) {
  stub_log("\0014WARNING: Decompression failed: %s\n", message);
}
