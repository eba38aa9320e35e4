/*
 * Makes a range of memory executable by one of two firmware routes. The range is first widened to
 * whole pages; the memory attribute protocol is used if present, otherwise the DXE services walk
 * the memory descriptors covering it. With neither, nothing changes and the result is success.
 */
#include "kernel_image_protection.h"

#include "efi/dxe_services.h"
#include "protocol_calls.h"
#include "stub_console.h"

void* memory_attribute_service;
void* dxe_services;

namespace {

constexpr u64 PAGE_MASK = 0xfff;

efi_status_t protect_through_protocol(u64 base, u64 end) {
  efi_status_t status = efi_memattr_set(memory_attribute_service, base,
                                        end - base, EFI_MEMORY_RO);
  if (efi_failed(status)) {
    stub_log(
        "\x01"
        "4"
        "WARNING: Failed to set EFI_MEMORY_RO attribute\n");
    return status;
  }
  // Execution is allowed only after the range has become read-only, so this order never leaves it
  // writable and executable at once.
  status = efi_memattr_clear(memory_attribute_service, base, end - base,
                             EFI_MEMORY_XP);
  if (efi_failed(status)) {
    stub_log(
        "\x01"
        "4"
        "WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
    return status;
  }
  return EFI_SUCCESS;
}

bool usable_memory(u32 gcd_type) {
  return gcd_type == EfiGcdMemoryTypeSystemMemory ||
         gcd_type == EfiGcdMemoryTypeMoreReliable;
}

void unprotect_through_gcd(u64 start, u64 size, u64 base, u64 end) {
  for (u64 cursor = start; cursor < start + size;) {
    efi_gcd_descriptor_view d;
    if (efi_failed(
            efi_dxe_get_memory_space_descriptor(dxe_services, cursor, &d)))
      return;
    const u64 next = d.base + d.length;
    // A descriptor that does not hold the cursor would never move the walk
    // on (or send it backwards).
    if (d.base > cursor || next <= cursor) return;
    if (usable_memory(d.gcd_type) &&
        (d.attributes & (EFI_MEMORY_RO | EFI_MEMORY_XP))) {
      // The change is clipped to the part of the descriptor inside the page range, so neighbouring
      // memory keeps its attributes.
      const u64 r0 = d.base > base ? d.base : base;
      const u64 r1 = next < end ? next : end;
      const efi_status_t status = efi_dxe_set_memory_space_attributes(
          dxe_services, r0, r1 - r0, EFI_MEMORY_WB);
      if (efi_failed(status)) {
        stub_log(
            "\x01"
            "4"
            "WARNING: Unable to unprotect memory range [%08lx,%08lx]: "
            "%lx\n",
            r0, r1, status);
        return;
      }
    }
    cursor = next;
  }
}

}  // namespace

efi_status_t make_range_executable(u64 start, u64 size) {
  // Start rounds down and end rounds up: start 0x1234 with size 0x2000 gives 0x1000 to 0x4000,
  // three pages.
  const u64 base = start & ~PAGE_MASK;
  const u64 end = (start + size + PAGE_MASK) & ~PAGE_MASK;
  if (memory_attribute_service) return protect_through_protocol(base, end);
  if (dxe_services) unprotect_through_gcd(start, size, base, end);
  return EFI_SUCCESS;
}
