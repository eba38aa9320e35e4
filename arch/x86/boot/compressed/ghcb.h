// The GHCB (guest-hypervisor communication block) page in the layout of
// AMD's published GHCB interface, the boot GHCB page of the stub, and the calls
// through it: the exit codes and exit information the stub sends, the
// classification of the hypervisor's answer, and the records of one #VC
// emulation.
#pragma once

#include "hw/types.h"
#include "insn.h"
#include "pt_regs.h"
#include "sev_guest.h"

// ---- Layout -----------------------------------------------------------------

// The register and exit fields; every byte not named is reserved.
struct ghcb_save_area {
  u8 reserved_0[0x140];
  u64 xss;  // IA32_XSS sent with CPUID leaf 0xD subleaf 1
  u8 reserved_1[0x1F8 - 0x148];
  u64 rax;
  u8 reserved_2[0x308 - 0x200];
  u64 rcx;
  u64 rdx;
  u64 rbx;
  u8 reserved_3[0x390 - 0x320];
  u64 sw_exit_code;
  u64 sw_exit_info_1;  // on return: the result
  u64 sw_exit_info_2;  // on return: the event to inject, if any
  u64 sw_scratch;      // physical address of a string I/O data buffer
  u8 reserved_4[0x3E8 - 0x3B0];
  u64 xcr0;
  // Bit n marks the 8-byte field at offset 8 x n as valid: bits 0-63 in the
  // first word, 64-127 in the second.
  u64 valid_bitmap[2];
  u8 reserved_5[8];
};
static_assert(sizeof(ghcb_save_area) == 1032);
static_assert(offsetof(ghcb_save_area, xss) == 0x140);
static_assert(offsetof(ghcb_save_area, rax) == 0x1F8);
static_assert(offsetof(ghcb_save_area, rcx) == 0x308);
static_assert(offsetof(ghcb_save_area, rdx) == 0x310);
static_assert(offsetof(ghcb_save_area, rbx) == 0x318);
static_assert(offsetof(ghcb_save_area, sw_exit_code) == 0x390);
static_assert(offsetof(ghcb_save_area, sw_exit_info_1) == 0x398);
static_assert(offsetof(ghcb_save_area, sw_exit_info_2) == 0x3A0);
static_assert(offsetof(ghcb_save_area, sw_scratch) == 0x3A8);
static_assert(offsetof(ghcb_save_area, xcr0) == 0x3E8);
static_assert(offsetof(ghcb_save_area, valid_bitmap) == 0x3F0);

inline constexpr u64 GHCB_SHARED_BUFFER_OFFSET = 0x800;
inline constexpr u64 GHCB_SHARED_BUFFER_SIZE = 2032;

struct ghcb {
  ghcb_save_area save;
  u8 reserved_save[GHCB_SHARED_BUFFER_OFFSET - sizeof(ghcb_save_area)];
  u8 shared_buffer[GHCB_SHARED_BUFFER_SIZE];
  u8 reserved_1[10];
  u16 protocol_version;  // the negotiated GHCB protocol version
  u32 ghcb_usage;        // 0: the standard layout
};
static_assert(sizeof(ghcb) == 4096);
static_assert(offsetof(ghcb, shared_buffer) == GHCB_SHARED_BUFFER_OFFSET);
static_assert(offsetof(ghcb, protocol_version) == 0xFFA);
static_assert(offsetof(ghcb, ghcb_usage) == 0xFFC);

inline constexpr u32 GHCB_USAGE_STANDARD = 0;

// ---- Valid bits -------------------------------------------------------------

// A field of the save area together with its valid bit (offset / 8).
struct ghcb_field {
  u64 ghcb_save_area::*member;
  unsigned bit;
};

inline constexpr ghcb_field GHCB_XSS{&ghcb_save_area::xss, 40};
inline constexpr ghcb_field GHCB_RAX{&ghcb_save_area::rax, 63};
inline constexpr ghcb_field GHCB_RCX{&ghcb_save_area::rcx, 97};
inline constexpr ghcb_field GHCB_RDX{&ghcb_save_area::rdx, 98};
inline constexpr ghcb_field GHCB_RBX{&ghcb_save_area::rbx, 99};
inline constexpr ghcb_field GHCB_SW_EXIT_CODE{&ghcb_save_area::sw_exit_code,
                                              114};
inline constexpr ghcb_field GHCB_SW_EXIT_INFO_1{&ghcb_save_area::sw_exit_info_1,
                                                115};
inline constexpr ghcb_field GHCB_SW_EXIT_INFO_2{&ghcb_save_area::sw_exit_info_2,
                                                116};
inline constexpr ghcb_field GHCB_SW_SCRATCH{&ghcb_save_area::sw_scratch, 117};
inline constexpr ghcb_field GHCB_XCR0{&ghcb_save_area::xcr0, 125};

static_assert(GHCB_XSS.bit == offsetof(ghcb_save_area, xss) / 8);
static_assert(GHCB_RAX.bit == offsetof(ghcb_save_area, rax) / 8);
static_assert(GHCB_RCX.bit == offsetof(ghcb_save_area, rcx) / 8);
static_assert(GHCB_RDX.bit == offsetof(ghcb_save_area, rdx) / 8);
static_assert(GHCB_RBX.bit == offsetof(ghcb_save_area, rbx) / 8);
static_assert(GHCB_SW_EXIT_CODE.bit ==
              offsetof(ghcb_save_area, sw_exit_code) / 8);
static_assert(GHCB_SW_EXIT_INFO_1.bit ==
              offsetof(ghcb_save_area, sw_exit_info_1) / 8);
static_assert(GHCB_SW_EXIT_INFO_2.bit ==
              offsetof(ghcb_save_area, sw_exit_info_2) / 8);
static_assert(GHCB_SW_SCRATCH.bit == offsetof(ghcb_save_area, sw_scratch) / 8);
static_assert(GHCB_XCR0.bit == offsetof(ghcb_save_area, xcr0) / 8);

inline void ghcb_mark_valid(ghcb& g, unsigned bit) {
  g.save.valid_bitmap[bit / 64] |= u64(1) << (bit % 64);
}
inline bool ghcb_is_valid(const ghcb& g, ghcb_field f) {
  return (g.save.valid_bitmap[f.bit / 64] >> (f.bit % 64)) & 1;
}
// Stores value in the field and marks it valid.
inline void ghcb_set(ghcb& g, ghcb_field f, u64 value) {
  g.save.*f.member = value;
  ghcb_mark_valid(g, f.bit);
}
inline u64 ghcb_get(const ghcb& g, ghcb_field f) { return g.save.*f.member; }
// Before every #VC handling: no exit code, no field valid.
inline void ghcb_invalidate(ghcb& g) {
  g.save.sw_exit_code = 0;
  g.save.valid_bitmap[0] = 0;
  g.save.valid_bitmap[1] = 0;
}

// ---- Exit codes (sw_exit_code) ---------------------------------------------

inline constexpr u64 NAE_RDTSC = 0x6E;
// NAE_CPUID (0x72) is in sev_guest.h.
inline constexpr u64 NAE_IOIO = 0x7B;
inline constexpr u64 NAE_RDTSCP = 0x87;
inline constexpr u64 NAE_TERMINATE = 0x8000FFFE;

// The processor's #VC error codes of the exception intercepts.
inline constexpr u64 VC_EXCEPTION_FIRST = 0x40;
inline constexpr u64 VC_EXCEPTION_LAST = 0x5F;

// ---- IOIO exit information (sw_exit_info_1 of NAE_IOIO) --------------------

inline constexpr u64 IOIO_TYPE_IN = 1ull << 0;
inline constexpr u64 IOIO_STRING = 1ull << 2;
inline constexpr u64 IOIO_REP = 1ull << 3;
inline constexpr u64 IOIO_DATA_8 = 1ull << 4;
inline constexpr u64 IOIO_DATA_16 = 1ull << 5;
inline constexpr u64 IOIO_DATA_32 = 1ull << 6;
inline constexpr u64 IOIO_ADDR_16 = 1ull << 7;
inline constexpr u64 IOIO_ADDR_32 = 1ull << 8;
inline constexpr u64 IOIO_ADDR_64 = 1ull << 9;
inline constexpr unsigned IOIO_SEGMENT_SHIFT = 10;
inline constexpr u64 IOIO_SEGMENT_DS = 3;
inline constexpr unsigned IOIO_PORT_SHIFT = 16;

// ---- Results and emulation records -----------------------------------------

enum es_result : int {
  ES_OK = 0,
  ES_UNSUPPORTED = 1,
  ES_VMM_ERROR = 2,
  ES_DECODE_FAILED = 3,
  ES_EXCEPTION = 4,
  ES_RETRY = 5,
};

struct es_fault_info {
  u64 vector;
  u64 error_code;
  u64 cr2;
};

// One #VC being emulated: the entry stub's frame, the decoded instruction
// and the exception the hypervisor asked to inject, if any.
struct es_em_ctxt {
  pt_regs* regs;
  struct insn insn;
  es_fault_info fi;
};

// What snp_cpuid hands to the GHCB-page query callback.
struct cpuid_ctx {
  struct ghcb* ghcb;
  es_em_ctxt* ctxt;
};

// An event the hypervisor asks to inject (sw_exit_info_2 on a result of 1).
inline constexpr u64 GHCB_EVENT_VECTOR_MASK = 0xFF;
inline constexpr unsigned GHCB_EVENT_TYPE_SHIFT = 8;
inline constexpr u64 GHCB_EVENT_TYPE_MASK = 7;
inline constexpr u64 GHCB_EVENT_TYPE_EXCEPTION = 3;
inline constexpr u64 GHCB_EVENT_ERROR_VALID = 1ull << 11;
inline constexpr u64 GHCB_EVENT_VALID = 1ull << 31;
inline constexpr u64 GHCB_RESULT_EVENT = 1;
inline constexpr u64 X86_VECTOR_UD = 6;
inline constexpr u64 X86_VECTOR_GP = 13;

// ---- The boot GHCB page
// ------------------------------------------------------

// The address of stub_ghcb_page (confidential_guest.h) while it serves as
// the GHCB, else 0.
EXTERN_C u64 stub_ghcb_ptr;
// Non-zero while prepare_stub_ghcb runs; a #VC then ends the guest.
EXTERN_C u8 stub_ghcb_preparing;

// Makes the page shared, clears it, fills the decoder's table index and,
// under SEV-SNP, registers it; then makes sure the CPU capability record is
// filled. False (nothing changed) when the mapping change fails.
EXTERN_C bool prepare_stub_ghcb();
// True when the processor has RDRAND; halts with a message otherwise.
EXTERN_C bool sev_es_check_cpu_features();

// ---- Calls through the page
// --------------------------------------------------

// One GHCB page call: fills the exit fields, VMGEXIT, classifies the answer.
EXTERN_C es_result sev_es_ghcb_hv_call(ghcb* g, es_em_ctxt* ctxt, u64 exit_code,
                                       u64 exit_info_1, u64 exit_info_2);
EXTERN_C es_result verify_exception_info(ghcb* g, es_em_ctxt* ctxt);
// Decodes the instruction at ctxt->regs->ip into ctxt->insn.
EXTERN_C es_result vc_fetch_and_decode(es_em_ctxt* ctxt);
// The live CPUID source of snp_cpuid through the GHCB page (context: a
// cpuid_ctx); a failed query terminates (1, 5).
EXTERN_C void snp_cpuid_hv_ghcb(void* context, cpuid_leaf* leaf);
