// The SEV-SNP CPUID table: the page format the firmware or boot loader
// hands in, the stub's copy of it, and the lookup that answers CPUID from
// the copy with its live corrections.
#pragma once

#include "hw/types.h"
#include "pt_regs.h"
#include "sev_guest.h"

// One entry of the table (little-endian).
struct snp_cpuid_fn {
  u32 eax_in;
  u32 ecx_in;
  u64 xcr0_in;
  u64 xss_in;
  u32 eax;
  u32 ebx;
  u32 ecx;
  u32 edx;
  u64 reserved;
};
static_assert(sizeof(snp_cpuid_fn) == 48);
static_assert(__builtin_offsetof(snp_cpuid_fn, xcr0_in) == 8);
static_assert(__builtin_offsetof(snp_cpuid_fn, xss_in) == 16);
static_assert(__builtin_offsetof(snp_cpuid_fn, eax) == 24);
static_assert(__builtin_offsetof(snp_cpuid_fn, edx) == 36);

inline constexpr u32 SNP_CPUID_COUNT_MAX = 64;

struct snp_cpuid_table {
  u32 count;  // valid entries, 1-64; 0 in the copy means no table
  u32 reserved1;
  u64 reserved2;
  snp_cpuid_fn fn[SNP_CPUID_COUNT_MAX];
};
static_assert(sizeof(snp_cpuid_table) == 3088);
static_assert(__builtin_offsetof(snp_cpuid_table, fn) == 16);

// The stub's copy and the highest standard, hypervisor and extended leaves
// it holds; written by SEV guest set-up.
EXTERN_C snp_cpuid_table snp_cpuid_copy;
EXTERN_C u32 snp_cpuid_std_max;
EXTERN_C u32 snp_cpuid_hyp_max;
EXTERN_C u32 snp_cpuid_ext_max;

// Live values: fills live's four results for live's fn and subfn from the
// hypervisor, or does not return.
using snp_cpuid_live_fn = void (*)(void* context, cpuid_leaf* live);

inline constexpr int SNP_CPUID_NO_TABLE = -95;

// Answers leaf (fn, subfn set by the caller) from the copy: 0 with the four
// results, SNP_CPUID_NO_TABLE when there is no table (nothing filled), or
// SEV_EINVAL when leaf 0xD cannot be answered.
EXTERN_C int snp_cpuid(snp_cpuid_live_fn callback, void* context,
                       cpuid_leaf* leaf);
EXTERN_C const snp_cpuid_table* snp_cpuid_get_table();

// The MSR-protocol live source; a failed query terminates (1, 5).
EXTERN_C void snp_cpuid_msr_fallback(void* context, cpuid_leaf* live);
