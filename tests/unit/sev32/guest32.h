// A CPU emulator (Unicorn) running the image's own machine code against the
// simulated SEV machine of tests/sim/sev. The built protected-mode image
// (its linked ELF) is loaded at any address; the emulator runs its 32-bit
// (or 64-bit) routines, and the instructions an SEV guest cannot execute
// alone are answered by the simulation:
//   CPUID      the simulated CPU, or in an SEV-ES / SEV-SNP guest a #VC
//              (vector 29, error code = exit code) delivered through the
//              guest's own interrupt table;
//   RDMSR, WRMSR of the GHCB, SEV status and SVSM calling-area MSRs: the
//              simulation's MSRs (others go to the emulated processor);
//   VMGEXIT    the simulated hypervisor (a termination request is recorded);
//   RDRAND     the simulation's queue;
//   HLT        recorded; the run stops, or resumes after it for a given
//              number of wake-ups.
#pragma once

#include <unicorn/unicorn.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hw/types.h"
#include "sev_machine.h"

namespace guest32 {

namespace sev = hw::sim::sev;

// The linked protected-mode image: its loadable bytes and symbols.
class ImageElf {
 public:
  explicit ImageElf(const std::string& path);
  u64 symbol(const std::string& name) const;  // offset from the image start
  struct Segment {
    u64 offset;
    std::vector<u8> bytes;
    u64 memsz;
  };
  const std::vector<Segment>& segments() const { return segments_; }
  u64 memory_span() const { return symbol("stub_memory_span"); }

 private:
  std::vector<Segment> segments_;
  std::map<std::string, u64> symbols_;
};

// How a run ended.
struct Outcome {
  bool returned = false;  // reached the stop address
  unsigned halts = 0;     // HLT instructions executed
  std::vector<sev::Termination> terminations;
  std::string fault;  // what the emulator or the simulation refused
  u64 ip = 0;         // where it stopped
};

class Guest {
 public:
  static constexpr u64 kMemory = 128ull << 20;
  static constexpr u32 kGdt = 0x1000;    // the test's descriptor table
  static constexpr u32 kStop = 0x2000;   // return address that ends a call
  static constexpr u32 kCode = 0x3000;   // room for a test's own code
  static constexpr u32 kStack = 0x8000;  // top of the test's stack
  static constexpr u16 kSelCode32 = 0x08, kSelCode64 = 0x10, kSelData = 0x18;

  // mode: 32-bit protected mode or 64-bit long mode (then with identity
  // paging of the first 4 GiB built at kPml4).
  enum class Cpu { k32, k64 };
  static constexpr u64 kPml4 = 0x10000;

  Guest(sev::SevMachine& machine, Cpu cpu = Cpu::k32);
  ~Guest();
  Guest(const Guest&) = delete;
  Guest& operator=(const Guest&) = delete;

  // The image's loadable bytes at base (the rest of its memory zeroed).
  void load(const ImageElf& image, u64 base);
  u64 at(const std::string& symbol) const;  // run-time address in the image

  // Calls the routine at address with cdecl arguments (32-bit) or the
  // first System V argument (64-bit); stops when it returns to kStop or
  // when max_halts HLTs have run (those beyond the first are wake-ups).
  Outcome call(u64 address, const std::vector<u32>& args = {},
               unsigned max_halts = 1);
  Outcome call64(u64 address, u64 rdi, unsigned max_halts = 1);
  // Runs from begin until the emulator reaches until.
  Outcome run(u64 begin, u64 until, unsigned max_halts = 1);

  // Memory and registers.
  void write(u64 address, const void* data, size_t size);
  void read(u64 address, void* data, size_t size) const;
  u32 r32(u64 address) const;
  u64 r64(u64 address) const;
  void w32(u64 address, u32 value);
  void w64(u64 address, u64 value);
  u64 reg(int id) const;
  void set_reg(int id, u64 value);
  uc_x86_mmr idtr() const;
  void set_efer(u64 value);
  u64 efer() const;

  // The error code of the #VC a CPUID raises (default 0x72).
  void set_vc_error_code(u32 code) { vc_error_code_ = code; }
  unsigned vc_count() const { return vc_count_; }

 private:
  static void on_code(uc_engine* uc, u64 address, u32 size, void* self);
  static void on_interrupt(uc_engine* uc, u32 vector, void* self);
  enum class Insn { kNone, kHlt, kCpuid, kRdmsr, kWrmsr, kVmgexit, kRdrand };
  Insn classify(u64 address, unsigned* length, unsigned* rex) const;
  void interpose(u64 address);
  bool emulate(u64 address);
  bool is_sim_msr(u32 msr) const;
  bool deliver_vc();
  void set_gpr32(unsigned index, u32 value);
  void leave_long_mode();
  void build_identity_paging();
  Outcome start(u64 begin, u64 until, unsigned max_halts);

  sev::SevMachine& machine_;
  Cpu cpu_;
  uc_engine* uc_ = nullptr;
  uc_hook hook_{};
  uc_hook intr_hook_{};
  u64 base_ = 0;
  const ImageElf* image_ = nullptr;
  u32 vc_error_code_ = 0x72;
  unsigned vc_count_ = 0;
  // The run in progress.
  Outcome outcome_;
  unsigned max_halts_ = 1;
  bool pending_ = false;  // stopped in front of an instruction to answer
  u64 pending_at_ = 0;
};

}  // namespace guest32
