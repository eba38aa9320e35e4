// Fuzzes the instruction decoder: the input, of any length, is decoded in
// 32-bit and 64-bit mode from a heap copy of exactly its size, so a read past
// the buffer is an AddressSanitizer report. A success must report a length
// within the buffer that its parts add up to, and the steps run one by one in
// another order must build the same record.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "inat.h"
#include "insn.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

int parts_length(const insn& in) {
  return in.emulate_prefix_size + in.prefixes.nbytes + in.rex_prefix.nbytes +
         in.vex_prefix.nbytes + in.opcode.nbytes + in.modrm.nbytes +
         in.sib.nbytes + in.displacement.nbytes + in.immediate.nbytes +
         in.immediate2.nbytes;
}

void decode_in(const uint8_t* buf, int len, int x86_64) {
  insn in;
  const int err =
      insn_decode(&in, buf, len, x86_64 ? INSN_MODE_64 : INSN_MODE_32);
  check(err == 0 || err == INSN_ENODATA || err == INSN_EINVAL);
  const int room = len < INSN_BYTES_LIMIT ? len : INSN_BYTES_LIMIT;
  check(in.next_byte >= in.kaddr && in.next_byte - in.kaddr <= room);
  insn_has_rep_prefix(&in);
  insn_rip_relative(&in);
  if (err != 0) return;
  check(in.length > 0 && in.length <= room);
  check(in.length == parts_length(in));

  insn again;
  insn_init(&again, buf, len, x86_64);
  check(insn_get_immediate(&again) == 0);
  check(insn_get_prefixes(&again) == 0);
  check(insn_get_length(&again) == 0);
  insn_has_rep_prefix(&again);
  insn_rip_relative(&again);
  insn_has_rep_prefix(&in);
  check(std::memcmp(&in, &again, sizeof(insn)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool filled = (insn_attr_tables_fill(), true);
  (void)filled;
  const int len = size > 4096 ? 4096 : static_cast<int>(size);
  std::unique_ptr<uint8_t[]> buf(new uint8_t[static_cast<size_t>(len)]);
  if (len) std::memcpy(buf.get(), data, static_cast<size_t>(len));
  decode_in(buf.get(), len, 0);
  decode_in(buf.get(), len, 1);
  return 0;
}
