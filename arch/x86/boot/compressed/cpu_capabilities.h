// The stub's CPU identification: one cached record filled from CPUID (and an
// x87 presence test), answering feature questions by capability bit number.
// Bit n is bit (n mod 32) of word n / 32.
#pragma once

#include "hw/types.h"

inline constexpr int CPU_CAPABILITY_WORDS = 22;

struct cpu_capability_info {
  char vendor[12];  // CPUID leaf 0 EBX, EDX, ECX
  u32 level;        // base family (leaf 1 EAX bits 8-11)
  u32 family;       // the same value
  u32 model;        // base model, plus extended model x 16 from family 6 on
  u32 words[CPU_CAPABILITY_WORDS];
  u8 probed;  // non-zero once the probe has run
};

// Capability words filled by the probe.
inline constexpr int CPU_WORD_LEAF1_EDX = 0;
inline constexpr int CPU_WORD_EXT1_EDX = 1;  // leaf 0x80000001 EDX
inline constexpr int CPU_WORD_LEAF1_ECX = 4;
inline constexpr int CPU_WORD_EXT1_ECX = 6;  // leaf 0x80000001 ECX
inline constexpr int CPU_WORD_LEAF7_ECX = 16;

// Capability numbers the stub asks for.
inline constexpr int CPU_FEATURE_FPU = 0x00;              // leaf 1 EDX bit 0
inline constexpr int CPU_FEATURE_TSC = 0x04;              // leaf 1 EDX bit 4
inline constexpr int CPU_FEATURE_RDRAND = 0x9e;           // leaf 1 ECX bit 30
inline constexpr int CPU_FEATURE_LEAF7_ECX_BIT7 = 0x207;  // leaf 7 ECX bit 7

EXTERN_C cpu_capability_info cpu_capability_record;

// Fill cpu_capability_record (sets probed first, so a nested call from an
// exception handler does not probe again).
EXTERN_C void probe_cpu_capabilities();
// Probe unless the record has been filled already.
EXTERN_C void probe_cpu_capabilities_once();
// Bit `bit` of the capability words; probes on first use.
EXTERN_C bool cpu_feature_present(int bit);
// Execute CPUID and store EAX, EBX, ECX and EDX.
EXTERN_C void cpuid_query_raw(u32 leaf, u32 subleaf, u32* eax, u32* ebx,
                              u32* ecx, u32* edx);
