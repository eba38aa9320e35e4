// PROVISIONAL efi_stub_entry: stands in for the UEFI stub's main flow until
// it lands, so that the entries and the calls into 32-bit firmware can be
// proven under real firmware. It records what the entry handed over, says
// so in one line on the firmware console and ends the image with
// EFI_UNSUPPORTED.
#include "efi_stub_entry.h"
#include "firmware_call.h"
#include "stub_console.h"

#if defined(HW_BARE_METAL)
// The zero-initialised data up to the 32-bit roads' page tables, which
// ia32_to_long_mode has filled by now (linker script and efi_entries.S).
EXTERN_C u8 stub_bss_start[];
EXTERN_C u8 ia32_boot_page_tables[];
#endif

// What the entry handed over, for a look with a debugger.
efi_handle_t provisional_entry_handle;
boot_params* provisional_entry_boot_params;

namespace {

// Whether the zero-initialised data reached efi_stub_entry all zero: the
// handover entries clear it, a PE loader provides it zeroed.
bool zero_initialised_data_clear() {
#if defined(HW_BARE_METAL)
  const uintptr_t end = reinterpret_cast<uintptr_t>(ia32_boot_page_tables);
  for (uintptr_t p = reinterpret_cast<uintptr_t>(stub_bss_start); p < end; ++p)
    if (*reinterpret_cast<const volatile u8*>(p)) return false;
#endif
  return true;
}

}  // namespace

void efi_stub_entry(efi_handle_t handle, void* systab, boot_params* bp) {
  const bool clear = zero_initialised_data_clear();
  firmware_systab = systab;
  provisional_entry_handle = handle;
  provisional_entry_boot_params = bp;
  stub_log(
      "\x01"
      "4"
      "WARNING: provisional efi_stub_entry: handle %p, "
      "system table %p, boot_params %p, %u-bit firmware, "
      "zero-initialised data %s\n",
      handle, systab, static_cast<void*>(bp), firmware_is_64bit ? 64u : 32u,
      clear ? "clear" : "NOT clear");
  give_back_to_firmware(handle, EFI_UNSUPPORTED);
}
