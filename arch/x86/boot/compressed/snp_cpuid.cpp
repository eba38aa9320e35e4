// CPUID answered from the SNP CPUID table. Values the table cannot know in
// advance (APIC identifiers, bits mirroring the guest's control registers,
// XSAVE sizes of the enabled features) are corrected on every answer.
#include "snp_cpuid.h"

#include "hw/cpu.h"

// Read by the first-stage #VC handler before the stub moves itself.
__attribute__((section(".data"))) snp_cpuid_table snp_cpuid_copy = {};
__attribute__((section(".data"))) u32 snp_cpuid_std_max = 0;
__attribute__((section(".data"))) u32 snp_cpuid_hyp_max = 0;
__attribute__((section(".data"))) u32 snp_cpuid_ext_max = 0;

namespace {

constexpr unsigned long CR4_OSXSAVE = 1ul << 18;
constexpr unsigned long CR4_PKE = 1ul << 22;

constexpr u32 CPUID_1_EBX_APIC_ID = 0xFF000000;
constexpr u32 CPUID_1_ECX_OSXSAVE = 1u << 27;
constexpr u32 CPUID_1_EDX_APIC = 1u << 9;
constexpr u32 CPUID_7_ECX_OSPKE = 1u << 4;
constexpr u32 CPUID_D1_EAX_XSAVEC = 1u << 1;
constexpr u32 CPUID_D1_EAX_XSAVES = 1u << 3;

// The legacy XSAVE area and the XSAVE header.
constexpr u32 XSAVE_BASE_SIZE = 0x240;
// x87 and SSE live in the legacy area, not in components of their own.
constexpr u64 XFEATURES_LEGACY = 0x3;

bool entry_matches(const snp_cpuid_fn& e, const cpuid_leaf& leaf) {
  if (e.eax_in != leaf.fn) return false;
  if (cpuid_subleaf_indexed(leaf.fn) && e.ecx_in != leaf.subfn) return false;
  // Sizes of subleaves 0 and 1 depend on the enabled features: only entries
  // computed for x87 (and SSE) without supervisor state serve.
  if (leaf.fn == 0xD && (e.ecx_in == 0 || e.ecx_in == 1))
    return (e.xcr0_in & ~u64(2)) == 1 && e.xss_in == 0;
  return true;
}

const snp_cpuid_fn* find_entry(const cpuid_leaf& leaf) {
  for (u32 i = 0; i < snp_cpuid_copy.count; ++i)
    if (entry_matches(snp_cpuid_copy.fn[i], leaf)) return &snp_cpuid_copy.fn[i];
  return nullptr;
}

bool in_covered_range(u32 fn) {
  return fn <= snp_cpuid_std_max ||
         (fn >= 0x40000000 && fn <= snp_cpuid_hyp_max) ||
         (fn >= 0x80000000 && fn <= snp_cpuid_ext_max);
}

constexpr u32 take_bits(u32 value, u32 live, u32 mask) {
  return (value & ~mask) | (live & mask);
}

// The XSAVE area size for the enabled features: standard format for
// subleaf 0, compacted for subleaf 1. False when the table cannot say.
bool xsave_size(const cpuid_leaf& leaf, unsigned long cr4, u32* size_out) {
  u64 enabled = (cr4 & CR4_OSXSAVE) ? hw::xgetbv(0) : 1;
  bool compacted = false;
  if (leaf.subfn == 1) {
    if (leaf.eax & CPUID_D1_EAX_XSAVES) {
      enabled |= hw::rdmsr(MSR_IA32_XSS);
      compacted = true;
    } else if (leaf.eax & CPUID_D1_EAX_XSAVEC) {
      compacted = true;
    } else {
      return false;
    }
  }

  u32 size = XSAVE_BASE_SIZE;
  u64 found = 0;
  for (u32 i = 0; i < snp_cpuid_copy.count; ++i) {
    const snp_cpuid_fn& e = snp_cpuid_copy.fn[i];
    if (e.eax_in != 0xD || e.ecx_in < 2 || e.ecx_in > 63) continue;
    const u64 feature = u64(1) << e.ecx_in;
    if (!(enabled & feature) || (found & feature)) continue;
    found |= feature;
    if (compacted) {
      size += e.eax;
    } else {
      const u32 end = e.ebx + e.eax;
      if (end > size) size = end;
    }
  }
  if (found != (enabled & ~XFEATURES_LEGACY) || size == 0) return false;
  *size_out = size;
  return true;
}

cpuid_leaf live_values(snp_cpuid_live_fn callback, void* context,
                       const cpuid_leaf& leaf, u32 subfn) {
  cpuid_leaf live = leaf;
  live.subfn = subfn;
  callback(context, &live);
  return live;
}

int correct(snp_cpuid_live_fn callback, void* context, cpuid_leaf* leaf) {
  const unsigned long cr4 = hw::read_cr4();
  switch (leaf->fn) {
    case 0x1: {
      const cpuid_leaf live =
          live_values(callback, context, *leaf, leaf->subfn);
      leaf->ebx = take_bits(leaf->ebx, live.ebx, CPUID_1_EBX_APIC_ID);
      leaf->edx = take_bits(leaf->edx, live.edx, CPUID_1_EDX_APIC);
      if (cr4 & CR4_OSXSAVE) leaf->ecx |= CPUID_1_ECX_OSXSAVE;
      break;
    }
    case 0x7:
      leaf->ecx =
          take_bits(leaf->ecx, (cr4 & CR4_PKE) ? ~0u : 0u, CPUID_7_ECX_OSPKE);
      break;
    case 0xB: {
      const cpuid_leaf live = live_values(callback, context, *leaf, 0);
      leaf->edx = live.edx;
      break;
    }
    case 0xD:
      if (leaf->subfn == 0 || leaf->subfn == 1) {
        u32 size;
        if (!xsave_size(*leaf, cr4, &size)) return SEV_EINVAL;
        leaf->ebx = size;
      }
      break;
    case 0x8000001E: {
      const cpuid_leaf live =
          live_values(callback, context, *leaf, leaf->subfn);
      leaf->eax = live.eax;
      leaf->ebx = take_bits(leaf->ebx, live.ebx, 0xFF);
      leaf->ecx = take_bits(leaf->ecx, live.ecx, 0xFF);
      break;
    }
    default:
      break;
  }
  return 0;
}

}  // namespace

int snp_cpuid(snp_cpuid_live_fn callback, void* context, cpuid_leaf* leaf) {
  if (snp_cpuid_copy.count == 0) return SNP_CPUID_NO_TABLE;
  if (const snp_cpuid_fn* e = find_entry(*leaf)) {
    leaf->eax = e->eax;
    leaf->ebx = e->ebx;
    leaf->ecx = e->ecx;
    leaf->edx = e->edx;
  } else {
    leaf->eax = leaf->ebx = leaf->ecx = leaf->edx = 0;
    if (!in_covered_range(leaf->fn)) return 0;
  }
  return correct(callback, context, leaf);
}

const snp_cpuid_table* snp_cpuid_get_table() { return &snp_cpuid_copy; }
