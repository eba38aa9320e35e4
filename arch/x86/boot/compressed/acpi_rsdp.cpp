// The ACPI root pointer for the kernel core: the boot loader's value, then
// the EFI configuration tables, then the BIOS areas.
#include "bios_data_area.h"
#include "boot/bootparam.h"
#include "cmdline.h"
#include "early_console.h"
#include "firmware_tables.h"
#include "hw/phys.h"

namespace {

constexpr char kRsdpSignature[8] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '};
constexpr u64 kRsdpV1Length = 20;
constexpr u64 kScanStep = 16;
constexpr u16 kLowestEbdaSegment = 0x40;
// ACPI 2.0 and later first, then ACPI 1.0.
constexpr efi_guid_t kRsdpGuids[] = {EFI_ACPI_20_TABLE_GUID, ACPI_TABLE_GUID};

u8 byte_sum(const u8* p, u64 n) {
  u8 sum = 0;
  // The sum wraps modulo 256, and a valid checksum byte brings it to 0.
  for (u64 i = 0; i < n; ++i) sum = u8(sum + p[i]);
  return sum;
}

// The first checksum covers only the 20 bytes that every revision has. The revision is trusted
// only once they sum to 0, and from revision 2 on the whole structure must sum to 0 too.
bool is_rsdp(u64 address) {
  const u8* p = hw::phys<const u8>(address);
  for (int i = 0; i < 8; ++i)
    if (p[i] != u8(kRsdpSignature[i])) return false;
  if (byte_sum(p, kRsdpV1Length) != 0) return false;
  const auto* rsdp = hw::phys<const acpi_table_rsdp>(address);
  return rsdp->revision <= 1 || byte_sum(p, sizeof(acpi_table_rsdp)) == 0;
}

// Returns 0 when nothing matches. Only multiples of 16 from start are tried, so start itself must
// be 16-byte aligned.
u64 scan(u64 start, u64 length) {
  for (u64 at = start; at < start + length; at += kScanStep)
    if (is_rsdp(at)) return at;
  return 0;
}

u64 efi_rsdp(const boot_params* bp) {
  if (efi_systab_address(bp) == 0)
    econ_fatal("EFI support advertised, but unable to locate system table.");
  u64 tables = 0;
  u32 count = 0;
  if (efi_config_tables_locate(bp, &tables, &count) != 0)
    econ_fatal("EFI config table not found.");
  // The order of the list decides: the ACPI 1.0 table is used only when no 2.0 entry is found.
  for (const efi_guid_t& guid : kRsdpGuids)
    if (u64 rsdp = efi_config_table_by_guid(bp, tables, count, guid))
      return rsdp;
  econ_write("Error getting RSDP address.\n");
  return 0;
}

u64 bios_rsdp() {
  const u16 ebda = read_low_memory_word(BIOS_EBDA_SEGMENT_ADDR);
  // The word is a real-mode segment, so 0x9fc0 gives address 0x9fc00. A value of 0x40 or less
  // skips this scan.
  if (ebda > kLowestEbdaSegment)
    if (u64 rsdp = scan(u64(ebda) << 4, EBDA_SCAN_LENGTH)) return rsdp;
  return scan(BIOS_AREA_START, BIOS_AREA_END - BIOS_AREA_START);
}

}  // namespace

u64 acpi_rsdp_locate() {
  const boot_params* bp = active_boot_params;
  if (bp->acpi_rsdp_addr != 0) return bp->acpi_rsdp_addr;
  // A missing ACPI entry falls through to the BIOS scan, but a missing system table or
  // configuration table halts in efi_rsdp.
  if (efi_loader_kind(bp) != EFI_KIND_NONE)
    if (u64 rsdp = efi_rsdp(bp)) return rsdp;
  return bios_rsdp();
}
