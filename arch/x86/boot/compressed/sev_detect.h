// The CPUID SEV test that opens SEV guest set-up, the status read and the
// SNP detection.
#pragma once

#include "hw/cpu.h"

inline constexpr u32 CPUID_EXT_MAX_LEAF = 0x80000000;
inline constexpr u32 CPUID_SEV_LEAF = 0x8000001F;
inline constexpr u32 CPUID_SEV_SUPPORTED = 1u << 1;        // EAX
inline constexpr u32 CPUID_SVSM_PRESENT = 1u << 28;        // EAX
inline constexpr u32 CPUID_CBIT_MASK = 0x3F;               // EBX
inline constexpr u32 CPUID_COHERENCY_ENFORCED = 1u << 31;  // EBX

// True when CPUID reports SEV (leaf 0x8000001F exists, EAX bit 1); then
// *sev_leaf holds that leaf and snp_touch_after_validate is refreshed from
// its EBX bit 31.
bool sev_cpuid_test(hw::CpuidRegs* sev_leaf);
