// Port I/O under #VC: IN, OUT, INS and OUTS (also with REP) emulated through
// the boot GHCB page. String data passes through the page's shared buffer,
// at most one buffer per exit; a longer REP form resumes at the same
// instruction for the rest.
#include "hw/phys.h"
#include "stub_memcpy.h"
#include "vc_emulate.h"

namespace {

constexpr u64 kFlagsDf = 1ull << 10;

enum class port_from : u8 { dx, imm8 };

struct ioio_form {
  u8 opcode;
  port_from port;
  bool in;
  bool string;
  bool byte_sized;  // else 16 or 32 bits by the operand size
};

constexpr ioio_form kForms[] = {
    {0x6C, port_from::dx, true, true, true},       // INSB
    {0x6D, port_from::dx, true, true, false},      // INSW / INSD
    {0x6E, port_from::dx, false, true, true},      // OUTSB
    {0x6F, port_from::dx, false, true, false},     // OUTSW / OUTSD
    {0xE4, port_from::imm8, true, false, true},    // IN AL, imm8
    {0xE5, port_from::imm8, true, false, false},   // IN eAX, imm8
    {0xE6, port_from::imm8, false, false, true},   // OUT imm8, AL
    {0xE7, port_from::imm8, false, false, false},  // OUT imm8, eAX
    {0xEC, port_from::dx, true, false, true},      // IN AL, DX
    {0xED, port_from::dx, true, false, false},     // IN eAX, DX
    {0xEE, port_from::dx, false, false, true},     // OUT DX, AL
    {0xEF, port_from::dx, false, false, false},    // OUT DX, eAX
};

const ioio_form* find_form(u8 opcode) {
  for (const ioio_form& f : kForms)
    if (f.opcode == opcode) return &f;
  return nullptr;
}

// Operand size in bits from the exit information.
unsigned data_bits(u64 exit_info) {
  if (exit_info & IOIO_DATA_8) return 8;
  if (exit_info & IOIO_DATA_16) return 16;
  return 32;
}

constexpr u64 low_bits(unsigned bits) { return (u64(1) << bits) - 1; }

void* guest_address(u64 va) { return reinterpret_cast<void*>(uintptr_t(va)); }

es_result emulate_port(ghcb* g, es_em_ctxt* ctxt, u64 exit_info) {
  pt_regs& regs = *ctxt->regs;
  const unsigned bits = data_bits(exit_info);
  const u64 mask = low_bits(bits);
  const bool in = exit_info & IOIO_TYPE_IN;

  ghcb_set(*g, GHCB_RAX, in ? 0 : regs.ax & mask);
  const es_result r = sev_es_ghcb_hv_call(g, ctxt, NAE_IOIO, exit_info, 0);
  if (r != ES_OK) return r;
  if (!in) return ES_OK;
  if (!ghcb_is_valid(*g, GHCB_RAX)) return ES_VMM_ERROR;
  const u64 value = ghcb_get(*g, GHCB_RAX) & mask;
  // As IN writes its register: AL and AX are replaced within RAX, EAX is
  // zero-extended.
  regs.ax = bits == 32 ? value : (regs.ax & ~mask) | value;
  return ES_OK;
}

// The REP count register: RCX with 8-byte addresses, ECX with 4-byte ones
// (written back zero-extended), so that the count taken and the count left
// are the same number.
u64 rep_count(const es_em_ctxt& ctxt) {
  const u64 cx = ctxt.regs->cx;
  return ctxt.insn.addr_bytes == 8 ? cx : u32(cx);
}

es_result emulate_string(ghcb* g, es_em_ctxt* ctxt, u64 exit_info) {
  pt_regs& regs = *ctxt->regs;
  const u64 size = data_bits(exit_info) / 8;
  const bool in = exit_info & IOIO_TYPE_IN;
  const bool rep = exit_info & IOIO_REP;
  const bool down = regs.flags & kFlagsDf;
  const u64 fits = GHCB_SHARED_BUFFER_SIZE / size;

  u64 count = 1;
  if (rep) {
    const u64 left = rep_count(*ctxt);
    count = left < fits ? left : fits;
  }
  // Element i of guest memory, from the pointer register up or down.
  auto element = [&](u64 base, u64 i) {
    return guest_address(down ? base - i * size : base + i * size);
  };

  if (!in)
    for (u64 i = 0; i < count; ++i)
      memcpy(g->shared_buffer + i * size, element(regs.si, i), size);

  ghcb_set(*g, GHCB_SW_SCRATCH, hw::phys_addr(g->shared_buffer));
  const es_result r = sev_es_ghcb_hv_call(g, ctxt, NAE_IOIO, exit_info, count);
  if (r != ES_OK) return r;

  if (in)
    for (u64 i = 0; i < count; ++i)
      memcpy(element(regs.di, i), g->shared_buffer + i * size, size);

  u64& pointer = in ? regs.di : regs.si;
  pointer = down ? pointer - count * size : pointer + count * size;

  if (!rep) return ES_OK;
  const u64 left = rep_count(*ctxt) - count;
  regs.cx = left;
  return left != 0 ? ES_RETRY : ES_OK;
}

}  // namespace

bool build_ioio_exit_info(es_em_ctxt* ctxt, u64* exit_info) {
  insn& in = ctxt->insn;
  const ioio_form* form = find_form(in.opcode.bytes[0]);
  if (!form) return false;

  u64 info = 0;
  if (form->in) info |= IOIO_TYPE_IN;
  if (form->string) info |= IOIO_STRING;
  if (insn_has_rep_prefix(&in)) info |= IOIO_REP;
  if (form->byte_sized)
    info |= IOIO_DATA_8;
  else
    info |= in.opnd_bytes == 2 ? IOIO_DATA_16 : IOIO_DATA_32;
  info |= in.addr_bytes == 2   ? IOIO_ADDR_16
          : in.addr_bytes == 4 ? IOIO_ADDR_32
                               : IOIO_ADDR_64;
  if (form->string && !form->in) info |= IOIO_SEGMENT_DS << IOIO_SEGMENT_SHIFT;
  const u64 port = form->port == port_from::imm8 ? in.immediate.bytes[0]
                                                 : ctxt->regs->dx & 0xFFFF;
  info |= port << IOIO_PORT_SHIFT;
  *exit_info = info;
  return true;
}

es_result vc_emulate_ioio(ghcb* g, es_em_ctxt* ctxt) {
  u64 exit_info;
  if (!build_ioio_exit_info(ctxt, &exit_info)) return ES_UNSUPPORTED;
  return exit_info & IOIO_STRING ? emulate_string(g, ctxt, exit_info)
                                 : emulate_port(g, ctxt, exit_info);
}
