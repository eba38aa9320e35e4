// The #VC handler of the full interrupt table: it decodes the instruction
// that raised the exception and emulates it through the boot GHCB page.
// Anything it cannot emulate ends the guest, without a message.
#include "confidential_guest.h"
#include "ghcb.h"
#include "hw/phys.h"
#include "stub_memcpy.h"
#include "vc_emulate.h"

namespace {

[[noreturn]] void fail() {
  sev_es_terminate(TERM_SET_BASE, TERM_GENERAL_FAILURE);
}

bool opcode_is(const insn& in, u8 first, u8 second) {
  return in.opcode.nbytes == 2 && in.opcode.bytes[0] == first &&
         in.opcode.bytes[1] == second;
}

constexpr u8 kModrmRdtscp = 0xF9;

// The decoded instruction must be the one the exit code names.
es_result emulate(ghcb* g, es_em_ctxt* ctxt, u64 exit_code) {
  const insn& in = ctxt->insn;
  switch (exit_code) {
    case NAE_IOIO:
      return vc_emulate_ioio(g, ctxt);
    case NAE_CPUID:
      if (!opcode_is(in, 0x0F, 0xA2)) return ES_UNSUPPORTED;
      return vc_emulate_cpuid(g, ctxt);
    case NAE_RDTSC:
      if (!opcode_is(in, 0x0F, 0x31)) return ES_UNSUPPORTED;
      return vc_emulate_rdtsc(g, ctxt, exit_code);
    case NAE_RDTSCP:
      if (!opcode_is(in, 0x0F, 0x01) || in.modrm.nbytes != 1 ||
          in.modrm.bytes[0] != kModrmRdtscp)
        return ES_UNSUPPORTED;
      return vc_emulate_rdtsc(g, ctxt, exit_code);
    default:
      return ES_UNSUPPORTED;
  }
}

}  // namespace

es_result vc_fetch_and_decode(es_em_ctxt* ctxt) {
  // All 15 bytes are copied whatever the instruction's length; a byte on a
  // page not mapped yet is brought in by the page-fault handler. The decoded
  // record points into this buffer only while it is decoded here.
  u8 bytes[INSN_BYTES_LIMIT];
  memcpy(bytes, reinterpret_cast<const void*>(uintptr_t(ctxt->regs->ip)),
         sizeof bytes);
  if (insn_decode(&ctxt->insn, bytes, sizeof bytes, INSN_MODE_64) < 0)
    return ES_DECODE_FAILED;
  ctxt->insn.kaddr = ctxt->insn.end_kaddr = ctxt->insn.next_byte = nullptr;
  return ES_OK;
}

void stub_vc_handler(pt_regs* regs, u64 exit_code) {
  if (stub_ghcb_preparing) fail();
  if (stub_ghcb_ptr == 0 && !prepare_stub_ghcb()) fail();
  ghcb* const g = hw::phys<ghcb>(stub_ghcb_ptr);
  ghcb_invalidate(*g);

  es_em_ctxt ctxt{};
  ctxt.regs = regs;
  // An exception intercept: nothing here can emulate it, and the
  // instruction is not read.
  if (exit_code >= VC_EXCEPTION_FIRST && exit_code <= VC_EXCEPTION_LAST) fail();
  if (vc_fetch_and_decode(&ctxt) != ES_OK) fail();

  switch (emulate(g, &ctxt, exit_code)) {
    case ES_OK:
      regs->ip += ctxt.insn.length;
      return;
    case ES_RETRY:
      // The instruction runs again and goes on where this pass stopped.
      return;
    default:
      fail();
  }
}
