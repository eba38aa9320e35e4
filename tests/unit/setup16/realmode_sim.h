// A simulated real-mode PC for the 16-bit setup's host tests: 1 MiB +
// 64 KiB of memory with the A20 wrap, the setup's segment at 0x1000, a
// scripted BIOS (one handler per interrupt; an unscripted call returns with
// every register as it was given, carry set), the teletype output, and the
// protected-mode switch and HLT turned into exceptions.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "boot/setup_header.h"
#include "realmode_hw.h"

namespace setup16::sim {

inline constexpr u16 kSetupSeg = 0x1000;
inline constexpr u32 kMemorySize = 0x110000;

// Thrown where the setup enters protected mode or halts.
struct PmJump {
  u32 entry;
  u32 boot_params_linear;
};
struct Halted {};

using BiosHandler = std::function<void(bios_regs& regs)>;
struct BiosCall {
  u8 int_no;
  bios_regs in;
};

// Fresh machine: memory zeroed, A20 off, no handlers, hwsim reset with HLT
// throwing Halted and port 0x80 (the I/O delay) bound to a sink.
void reset();
u8* memory();  // by linear address, A20 not applied
void set_a20(bool on);
bool a20();
void set_bios(u8 int_no, BiosHandler handler);
const std::vector<BiosCall>& bios_calls();
std::vector<BiosCall> calls_to(u8 int_no, int ah = -1);
// What the BIOS teletype (INT 10h AH=0Eh) printed.
const std::string& teletype();
// The host memory a real-mode address of a BIOS call refers to.
u8* resolve(u16 seg, u16 off);
void set_stack_pointer(u32 sp);
gdt_pointer loaded_gdt();
unsigned idt_loads();
const std::vector<u32>& hook_calls();

// The setup's header in its segment (the image's first sector).
setup_header& image_header();
// Place NUL-terminated text at a linear address.
void put_text(u32 linear, const std::string& text);

}  // namespace setup16::sim
