// SEV guest set-up: whether the stub runs as an SEV, SEV-ES or SEV-SNP guest
// and what the rest of the system must know about it (the SEV status, the
// page-table encryption bit, the CC blob for the kernel core, the SNP CPUID
// table, the SVSM). The boot-protocol entry and the UEFI stub call
// sev_guest_setup; the UEFI stub asks sev_status_read and
// snp_unsupported_status_bits first. This header holds no firmware types, so
// either side can include it.
#pragma once

#include "hw/types.h"

struct boot_params;

// ---- The CC blob and the SNP secrets page (firmware layouts) ---------------

inline constexpr u32 CC_BLOB_MAGIC = 0x45444D41;  // "AMDE"

struct __attribute__((packed)) cc_blob_sev_info {
  u32 magic;
  u16 version;
  u16 reserved;
  u64 secrets_phys;
  u32 secrets_len;
  u32 rsvd1;
  u64 cpuid_phys;
  u32 cpuid_len;
  u32 rsvd2;
};
static_assert(sizeof(cc_blob_sev_info) == 40);
static_assert(__builtin_offsetof(cc_blob_sev_info, secrets_phys) == 8);
static_assert(__builtin_offsetof(cc_blob_sev_info, secrets_len) == 16);
static_assert(__builtin_offsetof(cc_blob_sev_info, cpuid_phys) == 24);
static_assert(__builtin_offsetof(cc_blob_sev_info, cpuid_len) == 32);

inline constexpr u32 CC_BLOB_CPUID_LEN_MIN = 4096;
inline constexpr u32 SNP_SECRETS_PAGE_SIZE = 4096;

// The three fields of the SEV-SNP secrets page that name the SVSM.
struct __attribute__((packed)) snp_secrets_page {
  u8 before_svsm[328];
  u64 svsm_size;
  u64 svsm_caa;
  u32 svsm_max_version;
  u8 svsm_guest_vmpl;
  u8 after_svsm[SNP_SECRETS_PAGE_SIZE - 349];
};
static_assert(sizeof(snp_secrets_page) == SNP_SECRETS_PAGE_SIZE);
static_assert(__builtin_offsetof(snp_secrets_page, svsm_size) == 328);
static_assert(__builtin_offsetof(snp_secrets_page, svsm_caa) == 336);
static_assert(__builtin_offsetof(snp_secrets_page, svsm_guest_vmpl) == 348);

// ---- SEV status -------------------------------------------------------------

inline constexpr u64 SEV_STATUS_SEV_ACTIVE = 1ull << 0;
inline constexpr u64 SEV_STATUS_ES_ACTIVE = 1ull << 1;
inline constexpr u64 SEV_STATUS_SNP_ACTIVE = 1ull << 2;
// The status bits the stub does not support under SEV-SNP: all but 0, 1,
// 2, 7, 8, 9, 11, 14, 17 and 23.
inline constexpr u64 SNP_UNSUPPORTED_STATUS_MASK = 0xFFFFFFFFFF7DB478ull;
static_assert(~SNP_UNSUPPORTED_STATUS_MASK == 0x824B87);

// The full SEV status MSR value (the 32-bit entry stores 1 in the low word
// when it found an encryption bit; set-up stores the whole value).
EXTERN_C u64 sev_status_value;
// The page-table encryption bit, 0 when there is none.
EXTERN_C u64 encryption_mask;
// The CC blob set-up found, 0 when none (its whole address, also when
// boot_params can carry only the low half).
EXTERN_C u64 cc_blob_phys;
// 1 once snp_guest_detect has said yes.
EXTERN_C u8 snp_detected_once;

// ---- Operations -------------------------------------------------------------

// Decides whether this is an SEV guest and records what the stub needs.
// bp may be null: then no CC blob is looked for and bp is not written.
EXTERN_C void sev_guest_setup(boot_params* bp);
// The SEV status MSR, 0 when CPUID shows no SEV. Stores nothing.
EXTERN_C u64 sev_status_read();
// The SEV-SNP status bits of status the stub does not support; 0 unless
// status has SEV-SNP.
EXTERN_C u64 snp_unsupported_status_bits(u64 status);
// Returns only when sev_status_value shows no unsupported SNP bit.
EXTERN_C void snp_report_unsupported_and_halt();
// Maps the CC blob and the SNP CPUID table into the tables at root (SNP
// only) and runs the 64-bit encryption-bit self-test; returns root.
EXTERN_C u64 snp_map_cc_tables(u64 root);
// True in an SEV-SNP guest (a true answer is remembered).
EXTERN_C bool snp_guest_detect();

// The encryption-bit self-tests (assembly): the 32-bit one before the
// 32-bit entry turns paging on, the 64-bit one for a new root table.
EXTERN_C void cbit_selftest32();
EXTERN_C u64 cbit_selftest64(u64 root);
