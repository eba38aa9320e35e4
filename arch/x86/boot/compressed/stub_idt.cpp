// The stub's interrupt descriptor table: trap gates for #PF, NMI and #VC,
// loaded in two stages and unloaded before the kernel core runs.
#include "stub_idt.h"

#include "confidential_guest.h"
#include "hw/cpu.h"

static_assert(__builtin_bit_cast(u16, (idt_bits{0, 0, GATE_TRAP, 0, 1})) ==
              STUB_GATE_BITS);

// Filled before the stub moves itself and used after: initialised data.
__attribute__((section(".data"))) gate_struct stub_idt[STUB_IDT_ENTRIES] = {};
__attribute__((section(".data")))
desc_ptr stub_idt_pointer = {STUB_IDT_ENTRIES * sizeof(gate_struct) - 1, 0};

u32 early_nmi_count;

namespace {

template <typename F>
u64 code_address(F* function) {
  return static_cast<u64>(reinterpret_cast<uintptr_t>(function));
}

void point_at_stub_idt() {
  stub_idt_pointer.address = static_cast<u64>(
      reinterpret_cast<uintptr_t>(static_cast<gate_struct*>(stub_idt)));
}

}  // namespace

gate_struct stub_gate(u64 handler) {
  gate_struct gate{};
  gate.offset_low = static_cast<u16>(handler);
  gate.offset_middle = static_cast<u16>(handler >> 16);
  gate.offset_high = static_cast<u32>(handler >> 32);
  gate.segment = STUB_CODE_SELECTOR;
  gate.bits = idt_bits{0, 0, GATE_TRAP, 0, 1};
  return gate;
}

void set_stub_gate(int vector, u64 handler) {
  stub_idt[vector] = stub_gate(handler);
}

void install_first_idt() {
  point_at_stub_idt();
  set_stub_gate(X86_TRAP_VC, code_address(vc_entry_stub_first));
  hw::lidt(&stub_idt_pointer);
}

void install_full_idt() {
  point_at_stub_idt();
  set_stub_gate(X86_TRAP_PF, code_address(pf_entry_stub));
  set_stub_gate(X86_TRAP_NMI, code_address(nmi_entry_stub));
  if (sev_status_value & SEV_STATUS_ES_ACTIVE)
    set_stub_gate(X86_TRAP_VC, code_address(vc_entry_stub_full));
  else
    stub_idt[X86_TRAP_VC] = gate_struct{};
  hw::lidt(&stub_idt_pointer);
}

void drop_early_traps() {
  stub_ghcb_release();
  stub_idt_pointer.size = 0;
  stub_idt_pointer.address = 0;
  hw::lidt(&stub_idt_pointer);
}

void count_early_nmi(pt_regs*, u64) { ++early_nmi_count; }

#if !defined(HW_BARE_METAL)
// Host builds have no entry stubs (idt_entries.S); distinct functions stand
// in so that gates can be checked against their addresses.
namespace {
volatile int entry_standin_calls;
}
void pf_entry_stub() { entry_standin_calls = 14; }
void nmi_entry_stub() { entry_standin_calls = 2; }
void vc_entry_stub_first() { entry_standin_calls = 29; }
void vc_entry_stub_full() { entry_standin_calls = 30; }
#endif
