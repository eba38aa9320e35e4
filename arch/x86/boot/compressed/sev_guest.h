// The guest's side of the SEV-ES / SEV-SNP hypervisor interface without a
// GHCB page: the GHCB MSR protocol, the termination request, page-state
// changes, page validation (PVALIDATE or the SVSM) and the acceptance of a
// physical range. Layouts follow AMD's published GHCB and SVSM interfaces.
#pragma once

#include "hw/types.h"

// ---- MSRs -------------------------------------------------------------------

inline constexpr u32 GHCB_MSR = 0xC0010130;
inline constexpr u32 SEV_STATUS_MSR = 0xC0010131;
inline constexpr u32 SVSM_CAA_MSR = 0xC001F000;
inline constexpr u32 MSR_IA32_XSS = 0xDA0;

// ---- GHCB MSR protocol ------------------------------------------------------
// Bits 0-11 of the MSR word are the request or reply code, bits 12-63 the
// data.

inline constexpr u64 MSRP_CODE_MASK = 0xFFF;
// A reply's code together with an error field in bits 32-63: the word AND
// this mask equals the bare reply code when the request succeeded.
inline constexpr u64 MSRP_CODE_AND_ERROR_MASK = 0xFFFFFFFF00000FFFull;

enum msrp_code : u64 {
  MSRP_SEV_INFO_REPLY = 0x001,
  MSRP_SEV_INFO_REQUEST = 0x002,
  MSRP_CPUID_REQUEST = 0x004,
  MSRP_CPUID_REPLY = 0x005,
  MSRP_GHCB_REGISTER_REQUEST = 0x012,
  MSRP_GHCB_REGISTER_REPLY = 0x013,
  MSRP_PAGE_STATE_REQUEST = 0x014,
  MSRP_PAGE_STATE_REPLY = 0x015,
  MSRP_RUN_VMPL_REQUEST = 0x016,
  MSRP_RUN_VMPL_REPLY = 0x017,
  MSRP_HV_FEATURES_REQUEST = 0x080,
  MSRP_HV_FEATURES_REPLY = 0x081,
  MSRP_TERMINATE_REQUEST = 0x100,
};

// The GHCB protocol versions this guest speaks.
inline constexpr u16 GHCB_PROTOCOL_MIN = 1;
inline constexpr u16 GHCB_PROTOCOL_MAX = 2;

// Hypervisor features: feature n is bit n of the bitmap (bit 12 + n of the
// reply word).
inline constexpr u64 HV_FEATURE_SNP = 1ull << 0;
inline constexpr u64 HV_FEATURE_MULTI_VMPL = 1ull << 5;

// Page-state change operations.
enum psc_op : u64 {
  SNP_PAGE_STATE_PRIVATE = 1,
  SNP_PAGE_STATE_SHARED = 2,
};

// Exit code of a #VC raised by CPUID.
inline constexpr u64 NAE_CPUID = 0x72;

// ---- Termination codes (set, reason) ---------------------------------------

enum term_set : u32 {
  TERM_SET_BASE = 0,
  TERM_SET_GUEST = 1,
};
// Set 0.
enum term_base_reason : u32 {
  TERM_GENERAL_FAILURE = 0,
  TERM_PROTOCOL_MISMATCH = 1,
  TERM_NO_SNP_SUPPORT = 2,
};
// Set 1.
enum term_guest_reason : u32 {
  TERM_GHCB_NOT_REGISTERED = 0,
  TERM_PAGE_STATE_FAILED = 1,
  TERM_VALIDATION_FAILED = 2,
  TERM_VMPL_FEATURE_MISSING = 3,
  TERM_BAD_CPUID_TABLE = 4,
  TERM_CPUID_QUERY_FAILED = 5,
  TERM_BAD_SECRETS_PAGE = 6,
  TERM_SVSM_AREA_MISSING = 7,
  TERM_SVSM_VMPL_ZERO = 8,
  TERM_SVSM_CAA_UNALIGNED = 9,
};

// Error results of the operations whose caller decides.
inline constexpr int SEV_EIO = -5;
inline constexpr int SEV_EAGAIN = -11;
inline constexpr int SEV_EINVAL = -22;

// ---- Subsystem state (initialised data, 0 in the image file) ---------------

// The GHCB protocol version agreed with the hypervisor (1 or 2), 0 before.
EXTERN_C u16 negotiated_ghcb_version;
// 0: the guest runs at VMPL 0 and validates with PVALIDATE; otherwise its
// VMPL (0xFF when not known) and pages are validated through the SVSM.
EXTERN_C u8 svsm_guest_vmpl_level;
// Physical (and, identity-mapped, virtual) address of the SVSM calling area.
EXTERN_C u64 svsm_area_phys;
// 1: the first and last byte of every page just validated are read.
EXTERN_C u8 snp_touch_after_validate;

// ---- CPUID ------------------------------------------------------------------

// One CPUID question (fn, subfn) and its four answers.
struct cpuid_leaf {
  u32 fn;
  u32 subfn;
  u32 eax;
  u32 ebx;
  u32 ecx;
  u32 edx;
};
static_assert(sizeof(cpuid_leaf) == 24);

// Leaves whose answers depend on the subleaf: 0x4, 0x7, 0xB, 0xD, 0xF, 0x10,
// 0x12, 0x14, 0x17, 0x18, 0x1D, 0x1E, 0x1F and 0x24 (this mask, bit n for
// leaf n), and 0x8000001D.
inline constexpr u64 SUBLEAF_INDEXED_LEAVES = 0x10E195A890ull;
inline constexpr bool cpuid_subleaf_indexed(u32 fn) {
  if (fn <= 0x24) return (SUBLEAF_INDEXED_LEAVES >> fn) & 1;
  return fn == 0x8000001D;
}

// ---- SVSM records (SVSM core protocol) -------------------------------------

inline constexpr u64 SVSM_VALIDATE_CALL_ID = 1;
inline constexpr u64 SVSM_RESULT_INCOMPLETE = 0x80000000;
inline constexpr u64 SVSM_RESULT_BUSY = 0x80000007;

// One page of a validation request, a little-endian bit record: bits 0-1
// page size (0 = 4 KiB), bit 2 action (1 validate, 0 rescind), bit 3
// ignore_cf, bits 12-63 the page frame number.
struct svsm_pvalidate_entry {
  u64 bits;
};
static_assert(sizeof(svsm_pvalidate_entry) == 8);
inline constexpr u64 SVSM_PVALIDATE_ACTION_VALIDATE = 1ull << 2;
inline constexpr svsm_pvalidate_entry svsm_pvalidate_4k(u64 paddr,
                                                        bool validate) {
  return {(paddr & ~u64(0xFFF)) |
          (validate ? SVSM_PVALIDATE_ACTION_VALIDATE : 0)};
}

// The validation request, at the start of the calling area's buffer.
inline constexpr unsigned SVSM_PVALIDATE_MAX_ENTRIES = 510;
struct svsm_pvalidate_call {
  u16 num_entries;
  u16 cur_index;
  u32 reserved;
  svsm_pvalidate_entry entry[SVSM_PVALIDATE_MAX_ENTRIES];
};
static_assert(sizeof(svsm_pvalidate_call) == 4088);
static_assert(__builtin_offsetof(svsm_pvalidate_call, cur_index) == 2);
static_assert(__builtin_offsetof(svsm_pvalidate_call, entry) == 8);

// The calling area, one page shared with the SVSM.
struct svsm_ca {
  u8 call_pending;
  u8 mem_available;
  u8 reserved[6];
  union {
    u8 svsm_buffer[4088];
    svsm_pvalidate_call pvalidate;
  };
};
static_assert(sizeof(svsm_ca) == 4096);
static_assert(__builtin_offsetof(svsm_ca, mem_available) == 1);
static_assert(__builtin_offsetof(svsm_ca, svsm_buffer) == 8);

// One SVSM call: the calling area, the registers passed, the registers
// after the call.
struct svsm_call {
  svsm_ca* caa;
  u64 rax;
  u64 rcx;
  u64 rdx;
  u64 r8;
  u64 r9;
  u64 rax_out;
  u64 rcx_out;
  u64 rdx_out;
  u64 r8_out;
  u64 r9_out;
};

// ---- Operations -------------------------------------------------------------

// Asks the hypervisor to end the guest with (set, reason) and halts.
EXTERN_C [[noreturn]] void sev_es_terminate(u32 set, u32 reason);

// One MSR-protocol exchange: request out through the GHCB MSR, VMGEXIT, the
// reply read back (and left in the MSR).
EXTERN_C u64 sev_msr_exchange(u64 request);

// CPUID over the MSR protocol for leaf->fn: 0, SEV_EIO (a reply with the
// wrong code; registers read before it stay) or SEV_EINVAL (a subleaf the
// protocol cannot carry; nothing asked).
EXTERN_C int msr_protocol_cpuid(cpuid_leaf* leaf);
// Agrees a GHCB protocol version; false leaves negotiated_ghcb_version as
// it was.
EXTERN_C bool sev_es_negotiate_protocol();
// The hypervisor feature bitmap, 0 before version 2 or on a bad reply.
EXTERN_C u64 get_hv_features();
// Registers the GHCB page at paddr; terminates when the hypervisor refuses.
EXTERN_C void snp_register_ghcb_early(u64 paddr);
// Page-state change of the 4 KiB page at address to op; the GHCB MSR keeps
// its value; terminates on failure.
EXTERN_C void snp_page_state_change(u64 address, psc_op op);

// Validates (validate true) or rescinds the 4 KiB page at vaddr (physical
// paddr); terminates on failure.
EXTERN_C void pvalidate_one_page(u64 vaddr, u64 paddr, bool validate,
                                 svsm_ca* caa, u64 caa_pa);
// Makes every 4 KiB page of [start, end) private and validates it.
EXTERN_C void snp_accept_memory(u64 start, u64 end);

// One SVSM call through the MSR protocol: 0, SEV_EAGAIN or SEV_EINVAL.
EXTERN_C int svsm_call_via_msr(svsm_call* call);
// The two halves of an SVSM call: issue it (exchanging *pending into
// call_pending afterwards and returning the old value there), and map
// rax_out to 0, SEV_EAGAIN or SEV_EINVAL.
EXTERN_C void svsm_issue_call(svsm_call* call, u8* pending);
EXTERN_C int svsm_process_result_codes(const svsm_call* call);
