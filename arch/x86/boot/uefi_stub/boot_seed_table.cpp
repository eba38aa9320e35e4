/*
 * Joins random bytes from the firmware generator, a stored variable and a seed table that is
 * already installed, and installs the result as the new table. Room for all the sources is
 * reserved first; they are then written one after another, with offset counting the bytes really
 * obtained. The old table is given up only once the new one is in place.
 */
#include "boot_seed_table.h"

#include "config_table_lookup.h"
#include "efi/memory_map.h"
#include "efi/rng.h"
#include "firmware_call.h"
#include "firmware_services.h"
#include "protocol_calls.h"
#include "random_placement.h"
#include "stub_console.h"

namespace {

constexpr efi_char16_t SEED_VARIABLE[] = u"RandomSeed";

void warn_seed_missing(bool previous_exists) {
  if (previous_exists)
    stub_log("\0014WARNING: Retaining bootloader-supplied seed only");
}

// A sum that wraps or exceeds limit becomes limit, so a huge reported size makes the allocation
// fail instead of yielding a small buffer. With limit 0xffffffff, 0xfffffff0 + 0x20 gives
// 0xffffffff.
u64 saturating_add(u64 a, u64 b, u64 limit) {
  u64 sum = 0;
  if (__builtin_add_overflow(a, b, &sum) || sum > limit) return limit;
  return sum;
}

}  // namespace

efi_status_t stash_boot_seed() {
  void* rng = nullptr;
  const efi_status_t rng_status = locate_firmware_rng(&rng);
  const bool have_rng = rng_status == EFI_SUCCESS;

  // Only the size the probe reports is used; 0 without the variable.
  u64 variable_size = 0;
  efi_get_variable(SEED_VARIABLE, &BOOT_SEED_TABLE_GUID, nullptr,
                   &variable_size, nullptr);
  if (!have_rng && variable_size == 0) return rng_status;

  const u64 largest = firmware_is_64bit ? ~0ull : 0xffffffffull;
  u64 expected = saturating_add(have_rng ? BOOT_SEED_RNG_BYTES : 0,
                                variable_size, largest);
  auto* previous = static_cast<korvo_efi_random_seed*>(
      find_config_table_by_guid(BOOT_SEED_TABLE_GUID));
  const bool take_previous =
      previous && previous->size <= BOOT_SEED_PREVIOUS_MAX;
  if (take_previous)
    expected = saturating_add(expected, previous->size, largest);
  const u64 room =
      saturating_add(sizeof(korvo_efi_random_seed), expected, largest);

  void* buffer = nullptr;
  // This memory type is preserved when the kernel takes over, so the table can still be read then.
  efi_status_t status = efi_allocate_pool(EfiACPIReclaimMemory, room, &buffer);
  if (status != EFI_SUCCESS) {
    stub_log("\0014WARNING: Failed to allocate memory for RNG seed.\n");
    warn_seed_missing(previous != nullptr);
    return status;
  }
  auto* seed = static_cast<korvo_efi_random_seed*>(buffer);
  u8* bits = seed->bits();
  u64 offset = 0;

  if (have_rng) {
    status =
        efi_rng_get_rng(rng, &EFI_RNG_ALGORITHM_RAW, BOOT_SEED_RNG_BYTES, bits);
    // Without raw output, a null algorithm selects the firmware's default one.
    if (status == EFI_UNSUPPORTED)
      status = efi_rng_get_rng(rng, nullptr, BOOT_SEED_RNG_BYTES, bits);
    if (status == EFI_SUCCESS) offset = BOOT_SEED_RNG_BYTES;
  }

  if (variable_size) {
    // The firmware may write back another size (a larger one with
    // EFI_BUFFER_TOO_SMALL): the room reserved is variable_size bytes.
    u64 size = variable_size;
    status = efi_get_variable(SEED_VARIABLE, &BOOT_SEED_TABLE_GUID, nullptr,
                              &size, bits + offset);
    // Writing size 0 deletes the variable. Its bytes count only once it is gone, since a seed left
    // behind could be used again at the next boot; otherwise they are wiped and offset stays.
    if (status == EFI_SUCCESS)
      status =
          efi_set_variable(SEED_VARIABLE, &BOOT_SEED_TABLE_GUID, 0, 0, nullptr);
    if (status == EFI_SUCCESS)
      offset += size < variable_size ? size : variable_size;
    else
      __builtin_memset(bits + offset, 0, variable_size);
  }

  // An old seed alone does not lead to a new table; it stays installed as it is.
  if (offset != 0) {
    if (take_previous) {
      __builtin_memcpy(bits + offset, previous->bits(), previous->size);
      offset += previous->size;
    }
    seed->size = static_cast<u32>(offset);
    status = efi_install_configuration_table(&BOOT_SEED_TABLE_GUID, seed);
    if (status == EFI_SUCCESS) {
      // Wiped only after the install succeeded, so a failure leaves the old seed usable.
      if (take_previous) {
        __builtin_memset(previous->bits(), 0, previous->size);
        efi_free_pool(previous);
      }
      return EFI_SUCCESS;
    }
  }

  // Clears the whole room, so no seed bytes go back to the pool.
  __builtin_memset(seed, 0, room);
  efi_free_pool(seed);
  stub_log(
      "\0014WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI "
      "variable\n");
  warn_seed_missing(previous != nullptr);
  return status;
}
