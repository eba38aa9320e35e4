/*
 * Caches CPUID answers in one record and serves feature questions from it. The first
 * cpu_feature_present call runs the probe, which stores the vendor string, family, model and
 * capability words; later calls only read the record. The probed flag gates this, and words the
 * probe does not fill stay zero, so their features read as absent.
 */
#include "cpu_capabilities.h"

#include "hw/cpu.h"

// In initialised data: the #VC handler may ask for a feature before the
// stub has moved itself and cleared its zero-initialised area.
__attribute__((section(".data"))) cpu_capability_info cpu_capability_record;

namespace {

constexpr unsigned long kCr0Em = 1ul << 2;
constexpr unsigned long kCr0Ts = 1ul << 3;

constexpr u32 kMaxBasicLeafSane = 0xffff;
constexpr u32 kExtLeafBase = 0x80000000u;

void store_word(char* at, u32 value) {
  // The register's low byte becomes the first character, whatever the alignment of at.
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>(value >> (8 * i));
}

}  // namespace

void cpuid_query_raw(u32 leaf, u32 subleaf, u32* eax, u32* ebx, u32* ecx,
                     u32* edx) {
  const hw::CpuidRegs r = hw::cpuid(leaf, subleaf);
  *eax = r.eax;
  *ebx = r.ebx;
  *ecx = r.ecx;
  *edx = r.edx;
}

void probe_cpu_capabilities() {
  cpu_capability_info& rec = cpu_capability_record;
  rec.probed = 1;

  // The x87 test needs the FPU reachable: no emulation, no task switch.
  const unsigned long cr0 = hw::read_cr0();
  if (cr0 & (kCr0Em | kCr0Ts)) hw::write_cr0(cr0 & ~(kCr0Em | kCr0Ts));

  const hw::FpuProbe fpu = hw::fpu_probe();
  if (fpu.status == 0 && (fpu.control & 0x103f) == 0x003f)
    rec.words[CPU_WORD_LEAF1_EDX] |= 1u << CPU_FEATURE_FPU;

  u32 eax, ebx, ecx, edx;
  cpuid_query_raw(0, 0, &eax, &ebx, &ecx, &edx);
  const u32 max_leaf = eax;
  store_word(rec.vendor + 0, ebx);
  store_word(rec.vendor + 4, edx);
  store_word(rec.vendor + 8, ecx);

  // A maximum of 0 or above 0xffff counts as no usable leaf 1, so level, family and model stay 0.
  if (max_leaf >= 1 && max_leaf <= kMaxBasicLeafSane) {
    cpuid_query_raw(1, 0, &eax, &ebx, &ecx, &edx);
    rec.words[CPU_WORD_LEAF1_EDX] = edx;
    rec.words[CPU_WORD_LEAF1_ECX] = ecx;
    const u32 family = (eax >> 8) & 0xf;
    u32 model = (eax >> 4) & 0xf;
    // EAX 0x000906ea gives family 6 and model 0xe + (9 << 4) = 0x9e.
    if (family >= 6) model += ((eax >> 16) & 0xf) << 4;
    rec.level = family;
    rec.family = family;
    rec.model = model;
  }
  if (max_leaf >= 7) {
    cpuid_query_raw(7, 0, &eax, &ebx, &ecx, &edx);
    rec.words[CPU_WORD_LEAF7_ECX] = ecx;
  }

  cpuid_query_raw(kExtLeafBase, 0, &eax, &ebx, &ecx, &edx);
  // The reply must lie in the extended range before leaf 0x80000001 is read.
  if (eax >= kExtLeafBase + 1 && eax <= kExtLeafBase + 0xffff) {
    cpuid_query_raw(kExtLeafBase + 1, 0, &eax, &ebx, &ecx, &edx);
    rec.words[CPU_WORD_EXT1_ECX] = ecx;
    rec.words[CPU_WORD_EXT1_EDX] = edx;
  }
}

void probe_cpu_capabilities_once() {
  if (!cpu_capability_record.probed) probe_cpu_capabilities();
}

bool cpu_feature_present(int bit) {
  probe_cpu_capabilities_once();
  if (bit < 0 || bit >= CPU_CAPABILITY_WORDS * 32) return false;
  // Bit 0x9e is 158: word 4, bit 30.
  return (cpu_capability_record.words[bit / 32] >> (bit % 32)) & 1u;
}
