// CPUID answered from the SNP CPUID table: the lookup, the range rule and
// the live corrections, with a recording live source.
#include <initializer_list>

#include "sev_fixture.h"

namespace sevtest {
namespace {

// The control register bits that the corrections consult: OSXSAVE for leaf 1 and the XSAVE sizes,
// PKE for leaf 7.
constexpr unsigned long CR4_OSXSAVE = 1ul << 18;
constexpr unsigned long CR4_PKE = 1ul << 22;

// What the live source answers, whatever the question.
constexpr cpuid_leaf kLive = {0,          0,          0x1E1E1E1E,
                              0x2B2B2B2B, 0x3C3C3C3C, 0x4D4D4D4D};

// Stands in for the live CPUID query and keeps every question. Its answers use a different
// repeated byte for each register (1E, 2B, 3C, 4D), so an expected value shows which parts came
// from here: in 0x2B020800 only the top byte did.
struct LiveSource {
  std::vector<cpuid_leaf> asked;
  // Static, with the object passed as a void pointer, because snp_cpuid takes a plain function and
  // a context argument.
  static void answer(void* self, cpuid_leaf* live) {
    // The question is copied before the registers are overwritten. Its fn and subfn are what the
    // test checks later.
    static_cast<LiveSource*>(self)->asked.push_back(*live);
    live->eax = kLive.eax;
    live->ebx = kLive.ebx;
    live->ecx = kLive.ecx;
    live->edx = kLive.edx;
  }
};

// An XSAVE component n of the given size at the given standard offset.
snp_cpuid_fn component(u32 n, u32 size, u32 offset) {
  // For a component, EAX holds the size and EBX the offset in the standard layout.
  return entry(0xD, n, size, offset, 0, 0);
}
// Leaf 0xD subleaf 0 or 1 computed for x87 and SSE.
snp_cpuid_fn xsave_leaf(u32 sub, u32 eax, u32 ebx) {
  // The last two arguments are the XCR0 and XSS values the entry was computed for: 3 is x87 | SSE,
  // and no supervisor state.
  return entry(0xD, sub, eax, ebx, 0, 0, 3, 0);
}

// The defaults describe a query that succeeds with zeros, makes no live call and has OSXSAVE
// clear, so a row names only what differs from that.
struct CpuidCase {
  const char* name = "";
  std::vector<snp_cpuid_fn> table = {};  // empty: no table (count 0)
  u32 fn = 0, subfn = 0;
  int rc = 0;
  u32 eax = 0, ebx = 0, ecx = 0, edx = 0;  // expected when rc is 0
  // Checked for failing rows as well, where the default demands that the live source was not
  // asked.
  size_t live_calls = 0;
  u32 live_subfn = 0;  // the subleaf the live source was asked
  unsigned long cr4 = 0;
  // Bit 0 is the x87 state, which the processor does not allow to be cleared.
  u64 xcr0 = 1;
  u64 xss = 0;
  // High enough for every leaf the rows ask about. A row lowers one of them to put its leaf out of
  // range.
  u32 std_max = 0xD, hyp_max = 0x40000010, ext_max = 0x80000028;
};
void PrintTo(const CpuidCase& c, std::ostream* os) { *os << c.name; }

class SnpCpuid : public SevGuest,
                 public ::testing::WithParamInterface<CpuidCase> {};

TEST_P(SnpCpuid, AnswersFromTheTable) {
  const CpuidCase& c = GetParam();
  // CR4, XCR0 and XSS are inputs of the corrections, so each case sets all three before the query,
  // even to their defaults.
  hw::sim::set_cr(4, c.cr4);
  hw::sim::set_xgetbv(0, c.xcr0);
  hw::sim::set_msr(MSR_IA32_XSS, c.xss);
  // The count limits the lookup, so entries beyond it do not matter. A count of 0 means that there
  // is no table at all.
  snp_cpuid_copy.count = u32(c.table.size());
  for (size_t i = 0; i < c.table.size(); ++i) snp_cpuid_copy.fn[i] = c.table[i];
  // The maxima are set directly and not derived from the table, so a row may leave out leaf 0 and
  // still have its leaf in range.
  snp_cpuid_std_max = c.std_max;
  snp_cpuid_hyp_max = c.hyp_max;
  snp_cpuid_ext_max = c.ext_max;

  // Differs from 0, because zeros are a valid answer for a leaf that the table lacks.
  constexpr u32 kUntouched = 0x77777777;
  cpuid_leaf leaf{c.fn,       c.subfn,    kUntouched,
                  kUntouched, kUntouched, kUntouched};
  LiveSource live;
  ASSERT_EQ(snp_cpuid(&LiveSource::answer, &live, &leaf), c.rc);
  // Without a table the leaf must come back unaltered, so that the caller can still put the same
  // question elsewhere.
  if (c.rc == SNP_CPUID_NO_TABLE) {
    EXPECT_EQ(leaf.eax, kUntouched);
    EXPECT_EQ(leaf.edx, kUntouched);
  }
  // For SEV_EINVAL the registers are not compared: their contents are no part of the result.
  if (c.rc == 0) {
    EXPECT_EQ(leaf.eax, c.eax);
    EXPECT_EQ(leaf.ebx, c.ebx);
    EXPECT_EQ(leaf.ecx, c.ecx);
    EXPECT_EQ(leaf.edx, c.edx);
  }
  ASSERT_EQ(live.asked.size(), c.live_calls);
  for (const cpuid_leaf& q : live.asked) {
    // The live source is asked about the same leaf, but the subleaf may differ from the one in the
    // query, as for leaf 0xB.
    EXPECT_EQ(q.fn, c.fn);
    EXPECT_EQ(q.subfn, c.live_subfn);
  }
}

// Also serves as filler where a row needs a table that exists but has no entry for the leaf in
// question.
const snp_cpuid_fn kLeaf0 =
    entry(0, 0, 0xD, 0x68747541, 0x444D4163, 0x69746E65);

std::string case_name(const ::testing::TestParamInfo<CpuidCase>& info) {
  return info.param.name;
}

// A missing table and a missing entry are different results: the first gives SNP_CPUID_NO_TABLE
// even for leaf 0, the second gives success with four zeros. The range rule shows in leaf
// 0x8000001E, which normally takes live IDs: with the maximum lowered to 0x80000008 it yields
// zeros and no live call.
INSTANTIATE_TEST_SUITE_P(
    Lookup, SnpCpuid,
    ::testing::Values(
        CpuidCase{.name = "no_table_even_for_leaf_0",
                  .fn = 0,
                  .subfn = 0,
                  .rc = SNP_CPUID_NO_TABLE},
        CpuidCase{.name = "first_match_wins",
                  .table = {kLeaf0, entry(0x80000008, 0, 1, 2, 3, 4),
                            entry(0x80000008, 0, 5, 6, 7, 8)},
                  .fn = 0x80000008,
                  .eax = 1,
                  .ebx = 2,
                  .ecx = 3,
                  .edx = 4},
        // Leaf 2 has no subleaves: the entry's ecx_in is not compared.
        CpuidCase{.name = "leaf_2_ignores_the_subleaf",
                  .table = {kLeaf0, entry(2, 5, 0x00FEFF01, 0, 0, 0)},
                  .fn = 2,
                  .eax = 0x00FEFF01},
        CpuidCase{.name = "subleaf_indexed_leaf_matches_its_subleaf",
                  .table = {entry(4, 0, 1, 1, 1, 1), entry(4, 1, 2, 2, 2, 2)},
                  .fn = 4,
                  .subfn = 1,
                  .eax = 2,
                  .ebx = 2,
                  .ecx = 2,
                  .edx = 2},
        CpuidCase{.name = "absent_subleaf_in_range_gives_zeros",
                  .table = {entry(4, 0, 1, 1, 1, 1)},
                  .fn = 4,
                  .subfn = 3},
        // Above the range's maximum nothing is corrected: no live query.
        CpuidCase{.name = "above_the_extended_maximum",
                  .table = {kLeaf0},
                  .fn = 0x8000001E,
                  .ext_max = 0x80000008},
        CpuidCase{.name = "above_the_standard_maximum",
                  .table = {kLeaf0},
                  .fn = 0xB,
                  .std_max = 0xA},
        CpuidCase{.name = "hypervisor_range_without_an_entry",
                  .table = {kLeaf0},
                  .fn = 0x40000005}),
    case_name);

// In the first row EBX 0x11020800 takes the live top byte 0x2B. EDX loses bit 9 because the live
// 0x4D4D4D4D has it clear, so 0x178BFBFF becomes 0x178BF9FF. ECX gains bit 27. OSXSAVE is only
// ever added, so a clear CR4 bit keeps the table's value, whereas OSPKE (leaf 7, ECX bit 4)
// follows CR4 both ways: 0x1F becomes 0xF. Leaf 0x8000001E takes all of EAX but only the low byte
// of EBX and ECX.
INSTANTIATE_TEST_SUITE_P(
    Corrections, SnpCpuid,
    ::testing::Values(
        // Leaf 1: the APIC ID byte and the APIC bit from the live answer,
        // OSXSAVE from CR4 when set.
        CpuidCase{.name = "leaf_1_live_apic_and_osxsave",
                  .table = {entry(1, 0, 0xA20F10, 0x11020800, 0x76F8320B,
                                  0x178BFBFF)},
                  .fn = 1,
                  .subfn = 7,
                  .eax = 0xA20F10,
                  .ebx = 0x2B020800,
                  .ecx = 0x7EF8320B,
                  .edx = 0x178BF9FF,
                  .live_calls = 1,
                  .live_subfn = 7,
                  .cr4 = CR4_OSXSAVE},
        CpuidCase{.name = "leaf_1_osxsave_clear_keeps_the_table_bit",
                  .table = {entry(1, 0, 0, 0, 1u << 27, 0x200)},
                  .fn = 1,
                  .ebx = 0x2B000000,
                  .ecx = 1u << 27,
                  .live_calls = 1},
        CpuidCase{.name = "leaf_7_pke_sets_ospke_without_an_entry",
                  .table = {kLeaf0},
                  .fn = 7,
                  .ecx = 0x10,
                  .cr4 = CR4_PKE},
        CpuidCase{.name = "leaf_7_pke_clear_clears_ospke",
                  .table = {entry(7, 0, 0, 0, 0x1F, 0)},
                  .fn = 7,
                  .ecx = 0xF},
        CpuidCase{.name = "leaf_b_asks_subleaf_0_for_the_x2apic_id",
                  .table = {entry(0xB, 1, 1, 2, 0x201, 5)},
                  .fn = 0xB,
                  .subfn = 1,
                  .eax = 1,
                  .ebx = 2,
                  .ecx = 0x201,
                  .edx = 0x4D4D4D4D,
                  .live_calls = 1,
                  .live_subfn = 0},
        CpuidCase{.name = "leaf_8000001e_live_ids",
                  .table = {kLeaf0, entry(0x8000001E, 0, 0, 0x1100, 0x300, 7)},
                  .fn = 0x8000001E,
                  .eax = 0x1E1E1E1E,
                  .ebx = 0x112B,
                  .ecx = 0x33C,
                  .edx = 7,
                  .live_calls = 1},
        CpuidCase{.name = "other_leaves_stay_as_the_table_has_them",
                  .table = {kLeaf0, entry(0x80000008, 0, 0x3030, 1, 2, 3)},
                  .fn = 0x80000008,
                  .eax = 0x3030,
                  .ebx = 1,
                  .ecx = 2,
                  .edx = 3}),
    case_name);

// XSAVE components: AVX (bit 2, 256 bytes at 576), MPX bounds (bit 3, 64 at
// 960), PKRU (bit 9, 8 at 2688), CET user state (an XSS feature, bit 11, 16).
const snp_cpuid_fn kAvx = component(2, 256, 576);
// Ends at 960 + 64 = 1024, beyond AVX, which ends at 832.
const snp_cpuid_fn kBndregs = component(3, 64, 960);
// Ends at 2688 + 8 = 2696, the highest end of the three components with a standard offset.
const snp_cpuid_fn kPkru = component(9, 8, 2688);
// Offset 0, because supervisor state has no place in the standard layout. It counts only in the
// compacted size.
const snp_cpuid_fn kCetU = component(11, 16, 0);
// Bits of EAX in leaf 0xD subleaf 1. Either one allows a compacted size, but only XSAVES makes the
// features in XSS count.
constexpr u32 XSAVEC = 1u << 1, XSAVES = 1u << 3;

// Sizes start from 576 bytes for the legacy area and header. The standard size is the highest
// component end, whatever the table order: 2696 with PKRU. The compacted size is a sum: 576 + 256
// = 832 with AVX, and 848 with the 16 bytes of CET state. In the wrapping row 576 + 0xFFFFFDC0 is
// exactly 2^32, which leaves 0 and fails. XCR0 0x207 enables bit 9, for which that table has no
// component, so the query fails too.
INSTANTIATE_TEST_SUITE_P(
    XsaveSize, SnpCpuid,
    ::testing::Values(
        CpuidCase{.name = "osxsave_clear_gives_576_whatever_the_table",
                  .table = {xsave_leaf(0, 0x7, 0x1234), kAvx},
                  .fn = 0xD,
                  .eax = 0x7,
                  .ebx = 576,
                  .xcr0 = 0x7},
        CpuidCase{.name = "standard_is_the_highest_component_end",
                  .table = {xsave_leaf(0, 0x20F, 0), kBndregs, kAvx, kPkru},
                  .fn = 0xD,
                  .eax = 0x20F,
                  .ebx = 2696,
                  .cr4 = CR4_OSXSAVE,
                  .xcr0 = 0x20F},
        CpuidCase{.name = "compacted_with_xsaves_adds_supervisor_state",
                  .table = {xsave_leaf(1, XSAVEC | XSAVES, 0), kAvx, kCetU},
                  .fn = 0xD,
                  .subfn = 1,
                  .eax = XSAVEC | XSAVES,
                  .ebx = 848,
                  .cr4 = CR4_OSXSAVE,
                  .xcr0 = 0x7,
                  .xss = 1u << 11},
        CpuidCase{.name = "compacted_with_xsavec_only_ignores_xss",
                  .table = {xsave_leaf(1, XSAVEC, 0), kAvx, kCetU},
                  .fn = 0xD,
                  .subfn = 1,
                  .eax = XSAVEC,
                  .ebx = 832,
                  .cr4 = CR4_OSXSAVE,
                  .xcr0 = 0x7,
                  .xss = 1u << 11},
        CpuidCase{.name = "subleaf_1_without_compaction_fails",
                  .table = {xsave_leaf(1, 0x1, 0), kAvx},
                  .fn = 0xD,
                  .subfn = 1,
                  .rc = SEV_EINVAL,
                  .cr4 = CR4_OSXSAVE,
                  .xcr0 = 0x7},
        CpuidCase{.name = "enabled_feature_without_an_entry_fails",
                  .table = {xsave_leaf(1, XSAVEC, 0), kAvx},
                  .fn = 0xD,
                  .subfn = 1,
                  .rc = SEV_EINVAL,
                  .cr4 = CR4_OSXSAVE,
                  .xcr0 = 0x207},
        CpuidCase{
            .name = "a_second_entry_for_a_feature_is_ignored",
            .table = {xsave_leaf(1, XSAVEC, 0), kAvx, component(2, 4096, 0)},
            .fn = 0xD,
            .subfn = 1,
            .eax = XSAVEC,
            .ebx = 832,
            .cr4 = CR4_OSXSAVE,
            .xcr0 = 0x7},
        CpuidCase{
            .name = "the_sum_wraps_at_32_bits_and_zero_fails",
            .table = {xsave_leaf(1, XSAVEC, 0), component(2, 0xFFFFFDC0, 0)},
            .fn = 0xD,
            .subfn = 1,
            .rc = SEV_EINVAL,
            .cr4 = CR4_OSXSAVE,
            .xcr0 = 0x7},
        // Entries of subleaves 0 and 1 computed for other features do not
        // serve: of two entries for subleaf 0, the one for x87 | SSE is used.
        CpuidCase{
            .name = "subleaf_0_entry_for_other_features_is_skipped",
            .table = {entry(0xD, 0, 0x7, 0, 0, 0, 7), xsave_leaf(0, 0x3, 0)},
            .fn = 0xD,
            .eax = 0x3,
            .ebx = 576},
        CpuidCase{.name = "subleaf_0_entry_with_supervisor_state_is_skipped",
                  .table = {entry(0xD, 0, 0x7, 0, 0, 0, 3, 1u << 11),
                            entry(0xD, 0, 0x1, 0, 0, 0, 1)},
                  .fn = 0xD,
                  .eax = 0x1,
                  .ebx = 576},
        CpuidCase{.name = "subleaf_1_without_a_matching_entry_fails",
                  .table = {entry(0xD, 1, 0xF, 0, 0, 0, 7), kAvx},
                  .fn = 0xD,
                  .subfn = 1,
                  .rc = SEV_EINVAL},
        CpuidCase{.name = "subleaf_2_is_returned_as_the_table_holds_it",
                  .table = {kAvx},
                  .fn = 0xD,
                  .subfn = 2,
                  .eax = 256,
                  .ebx = 576,
                  .cr4 = CR4_OSXSAVE}),
    case_name);

}  // namespace
}  // namespace sevtest
