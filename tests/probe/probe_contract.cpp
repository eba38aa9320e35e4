// The hand-off contract checks: the entry state, the entry page tables
// and where the things the core was handed lie.
#include "probe_contract.h"

#include "boot/setup_data.h"
#include "com1_out.h"
#include "hw/cpu.h"
#include "probe_entry_state.h"
#include "probe_handoff_rules.h"
#include "probe_lines.h"

namespace probe {
namespace {

constexpr u64 PAGE_2M = HANDOFF_ALIGN;
constexpr u64 PAGE_4K = 4096;
constexpr u64 ADDR_MASK = 0x000ffffffffff000ull;
constexpr u64 PTE_PRESENT = 1, PTE_LARGE = 0x80;
constexpr u64 CR4_LA57 = 1ull << 12;
constexpr u64 RFLAGS_IF = 1ull << 9, RFLAGS_DF = 1ull << 10;
constexpr unsigned SETUP_DATA_MAX = 64;
constexpr u64 CMDLINE_MAX = 4096;
// The UEFI stub reads no more of the command line than this.
constexpr u64 CMDLINE_UEFI_MAX = 2047;
// Leaves one range check may step through (4 KiB leaves over 16 MiB).
constexpr unsigned LEAVES_MAX = 4096;

// "probe: error=<what> <problem> <address>".
void error_at(const char* what, const char* problem, u64 address) {
  ++error_count;
  key("error");
  com1::puts(what);
  com1::puts(problem);
  com1::putc(' ');
  com1::put_hex(address);
  com1::puts("\n");
}

// The memory the core may use from its first instruction on:
// [load, load + span rounded up to 2 MiB).
struct CoreMemory {
  u64 start, end;
  bool overlaps(u64 at, u64 len) const {
    return len != 0 && at < end && (at + len > start || at + len < at);
  }
};

CoreMemory core_memory;
bool tables_inside_core = false;

struct Translation {
  bool present;
  u64 phys, size;
};

// `address` through the page tables in CR3 at entry (read through the
// probe's own identity mappings); notes any table that lies in the core.
Translation translate(u64 address) {
  const EntryState& s = probe_entry_state;
  u64 table = s.cr3 & ADDR_MASK;
  for (int shift = (s.cr4 & CR4_LA57) ? 48 : 39; shift >= 12; shift -= 9) {
    if (core_memory.overlaps(table, PAGE_4K)) tables_inside_core = true;
    const u64* t = phys_ptr<u64>(table, PAGE_4K);
    if (!t) return {false, 0, 0};
    const u64 e = t[(address >> shift) & 511];
    if (!(e & PTE_PRESENT)) return {false, 0, 0};
    if (shift == 12 || (shift <= 30 && (e & PTE_LARGE))) {
      const u64 size = 1ull << shift;
      return {true, (e & ADDR_MASK & ~(size - 1)) + (address & (size - 1)),
              size};
    }
    table = e & ADDR_MASK;
  }
  return {false, 0, 0};
}

// [start, start + len) is mapped at its own address by the entry tables.
void check_identity(const char* what, u64 start, u64 len) {
  if (len == 0) return;
  const u64 end = start + len;
  if (end < start) {
    error_at(what, " wraps the address space at", start);
    return;
  }
  u64 at = start & ~(PAGE_4K - 1);
  for (unsigned leaves = 0; at < end; ++leaves) {
    if (leaves == LEAVES_MAX) {
      error_at(what, " too long to check at", at);
      return;
    }
    const Translation t = translate(at);
    if (!t.present || t.phys != at) {
      error_at(what, " is not identity-mapped at entry at", at);
      return;
    }
    const u64 next = (at | (t.size - 1)) + 1;
    if (next == 0) return;
    at = next;
  }
}

void check_outside(const char* what, u64 start, u64 len) {
  if (core_memory.overlaps(start, len))
    error_at(what, " lies in the kernel core's memory at", start);
}

bool processor_has_la57() {
  if (hw::cpuid(0).eax < 7) return false;
  return (hw::cpuid(7, 0).ecx >> 16) & 1;
}

// CS names a present 64-bit code descriptor of the GDT.
void check_code_segment(const EntryState& s) {
  const u64 index = s.cs & ~7u;
  bool ok = (s.cs & 4) == 0 && index != 0 && index + 7 <= s.gdt_limit;
  if (ok) {
    const u64* d = phys_ptr<u64>(s.gdt_base + index);
    ok = d && ((*d >> 47) & 1) && ((*d >> 43) & 3) == 3 &&
         ((*d >> 53) & 3) == 1;  // present, code, L set and D clear
  }
  if (!ok) error("CS does not name a 64-bit code segment of the GDT");
}

// What the command line says of the paging depth, for handoff_faults.
struct No5lvl {
  bool for_all, for_some;
};

No5lvl check_boot_params_memory(const boot_params& bp) {
  const u64 at = probe_entry_state.rsi;
  check_identity("boot_params", at, sizeof bp);
  check_outside("boot_params", at, sizeof bp);

  // No command line at all lacks no5lvl; one the probe cannot read may
  // hold it.
  No5lvl no5lvl = {false, false};
  const u64 cmdline = bp.hdr.cmd_line_ptr | (u64(bp.ext_cmd_line_ptr) << 32);
  if (cmdline) {
    no5lvl.for_some = true;
    if (const char* text = phys_ptr<char>(cmdline, CMDLINE_MAX)) {
      u64 len = 0;
      while (len < CMDLINE_MAX && text[len]) ++len;
      check_identity("the command line", cmdline, len + 1);
      check_outside("the command line", cmdline, len + 1);
      no5lvl = {no5lvl_for_all(text, CMDLINE_UEFI_MAX),
                no5lvl_for_some(text, CMDLINE_MAX)};
    }
  }

  u64 node = bp.hdr.setup_data;
  for (unsigned n = 0; node && n < SETUP_DATA_MAX; ++n) {
    const setup_data* r = phys_ptr<setup_data>(node);
    if (!r) break;
    check_identity("a setup_data record", node, sizeof *r + r->len);
    check_outside("a setup_data record", node, sizeof *r + r->len);
    node = r->next;
  }

  const u64 initrd = bp.hdr.ramdisk_image | (u64(bp.ext_ramdisk_image) << 32);
  const u64 initrd_size =
      bp.hdr.ramdisk_size | (u64(bp.ext_ramdisk_size) << 32);
  if (initrd) check_outside("the initrd", initrd, initrd_size);

  const efi_info& e = bp.efi_info;
  if (e.efi_loader_signature == EFI64_LOADER_SIGNATURE ||
      e.efi_loader_signature == EFI32_LOADER_SIGNATURE)
    check_outside("the EFI memory map",
                  e.efi_memmap | (u64(e.efi_memmap_hi) << 32),
                  e.efi_memmap_size);
  return no5lvl;
}

constexpr struct {
  HandoffFault fault;
  const char* text;
} fault_texts[] = {
    {LOAD_BELOW_FLOOR, "the load address lies below 16 MiB"},
    {LOAD_MISALIGNED, "the load address is not 2 MiB aligned"},
    {VIRT_OUT_OF_RANGE, "the virtual offset lies outside 16 MiB to 1 GiB"},
    {VIRT_MISALIGNED, "the virtual offset is not 2 MiB aligned"},
    {FIVE_LEVEL_WITHOUT_LA57, "5-level paging on a processor without LA57"},
    {FIVE_LEVEL_DESPITE_NO5LVL,
     "5-level paging although the command line says no5lvl"},
    {FOUR_LEVEL_DESPITE_LA57,
     "4-level paging although the processor has LA57 and the command line "
     "lacks no5lvl"},
};

}  // namespace

void check_handoff(const boot_params* bp, u64 virt_base, u64 span) {
  const EntryState& s = probe_entry_state;
  kv_hex("rsp", s.rsp);
  kv_hex("ds", s.ds);
  kv_hex("es", s.es);
  kv_hex("ss", s.ss);
  kv_hex("fs", s.fs);
  kv_hex("gs", s.gs);
  kv_hex("gdtr_base", s.gdt_base);
  kv_hex("gdtr_limit", s.gdt_limit);
  kv_hex("rflags_df", (s.rflags & RFLAGS_DF) != 0);

  const u64 owned = (span + PAGE_2M - 1) & ~(PAGE_2M - 1);
  core_memory = {s.load_phys, s.load_phys + owned};
  tables_inside_core = false;

  if (s.rflags & RFLAGS_DF) error("the direction flag is set");
  if (s.rflags & RFLAGS_IF) error("interrupts are enabled");

  check_identity("the kernel core", core_memory.start, owned);

  check_code_segment(s);
  check_identity("the GDT", s.gdt_base, u64(s.gdt_limit) + 1);
  check_outside("the GDT", s.gdt_base, u64(s.gdt_limit) + 1);

  if (s.rsp % 8) error("the stack is not 8-byte aligned");
  check_identity("the stack", s.rsp - PAGE_4K, PAGE_4K);
  check_outside("the stack", s.rsp - PAGE_4K, PAGE_4K);

  // Without boot_params (an error of its own) nothing is known of the
  // command line or the firmware.
  const No5lvl no5lvl =
      bp ? check_boot_params_memory(*bp) : No5lvl{false, true};
  if (tables_inside_core)
    error("the entry page tables lie in the kernel core's memory");

  const HandoffFacts facts = {
      .load_phys = s.load_phys,
      .virt_base = virt_base,
      .span = span,
      .five_level = (s.cr4 & CR4_LA57) != 0,
      .processor_la57 = processor_has_la57(),
      .no5lvl_for_all = no5lvl.for_all,
      .no5lvl_for_some = no5lvl.for_some,
      .firmware_32bit =
          bp && bp->efi_info.efi_loader_signature == EFI32_LOADER_SIGNATURE,
  };
  const u32 faults = handoff_faults(facts);
  for (const auto& f : fault_texts)
    if (faults & f.fault) error(f.text);
}

}  // namespace probe
