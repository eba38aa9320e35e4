// A guest of the simulated SEV machine: the confidential-guest state of the
// stub reset, simulated physical memory, and the machine in a chosen mode.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "confidential_guest.h"
#include "hwsim.h"
#include "sev_guest.h"
#include "sev_machine.h"
#include "snp_cpuid.h"

namespace sevtest {

namespace sev = hw::sim::sev;
using sev::EventKind;
using sev::Mode;
using sev::Termination;

inline constexpr u64 kArenaSize = 16ull << 20;
inline constexpr u64 kPage = 0x200000;         // a page the tests change
inline constexpr u64 kCallingArea = 0x100000;  // the SVSM calling area

inline void reset_guest_state() {
  sev_status_value = 0;
  encryption_mask = 0;
  negotiated_ghcb_version = 0;
  svsm_guest_vmpl_level = 0;
  svsm_area_phys = 0;
  snp_touch_after_validate = 0;
  std::memset(&snp_cpuid_copy, 0, sizeof snp_cpuid_copy);
  snp_cpuid_std_max = snp_cpuid_hyp_max = snp_cpuid_ext_max = 0;
}

class SevGuest : public ::testing::Test {
 protected:
  void SetUp() override {
    hw::sim::reset();
    arena_ = std::make_unique<hw::sim::PhysArena>(kArenaSize);
    reset_guest_state();
  }
  void TearDown() override {
    machine_.reset();
    arena_.reset();
    reset_guest_state();
    hw::sim::reset();
  }

  // Starts the machine; the guest's status follows the mode, as SEV guest
  // set-up would have recorded it.
  sev::SevMachine& start(Mode mode) {
    machine_ = std::make_unique<sev::SevMachine>(mode);
    sev_status_value = hw::sim::msr(sev::kSevStatusMsrIndex);
    return *machine_;
  }
  // An SNP guest at VMPL guest_vmpl under an SVSM, as set-up leaves it.
  sev::SevMachine& start_under_svsm(unsigned guest_vmpl = 1) {
    start(Mode::kSnp).place_svsm(kCallingArea, guest_vmpl);
    svsm_guest_vmpl_level = u8(guest_vmpl);
    svsm_area_phys = kCallingArea;
    return *machine_;
  }
  sev::SevMachine& m() { return *machine_; }
  std::vector<std::string> lines() const { return machine_->trace().lines(); }
  std::vector<std::string> lines(EventKind kind) const {
    return machine_->trace().lines(kind);
  }

  std::unique_ptr<hw::sim::PhysArena> arena_;
  std::unique_ptr<sev::SevMachine> machine_;
};

// The termination body ended in, or nullopt.
template <typename Body>
std::optional<Termination> terminates(Body&& body) {
  return sev::run_guest(std::forward<Body>(body));
}

inline std::string hexs(u64 v) { return sev::hex(v); }

// One entry of an SNP CPUID table.
inline snp_cpuid_fn entry(u32 fn, u32 sub, u32 a, u32 b, u32 c, u32 d,
                          u64 xcr0_in = 0, u64 xss_in = 0) {
  snp_cpuid_fn e{};
  e.eax_in = fn;
  e.ecx_in = sub;
  e.xcr0_in = xcr0_in;
  e.xss_in = xss_in;
  e.eax = a;
  e.ebx = b;
  e.ecx = c;
  e.edx = d;
  return e;
}

// Makes entries the stub's SNP CPUID table, covering the standard leaves up
// to 0xD and the extended ones up to 0x8000001F.
inline void copy_cpuid_table(std::initializer_list<snp_cpuid_fn> entries) {
  snp_cpuid_copy.count = u32(entries.size());
  size_t i = 0;
  for (const snp_cpuid_fn& e : entries) snp_cpuid_copy.fn[i++] = e;
  snp_cpuid_std_max = 0xD;
  snp_cpuid_ext_max = 0x8000001F;
}

}  // namespace sevtest
