// Leaving the firmware's boot services: the final memory map, installed as
// a configuration table and described by boot_params.efi_info, and its
// conversion into the e820 table.
//
// Once the first ExitBootServices call is made, whatever it answers, the
// stub calls nothing of the firmware but the one refresh of the map and the
// retry that a stale map key allows; every failure from then on disables
// interrupts and halts, since neither the console nor Exit may be used.
#pragma once

#include "boot/bootparam.h"
#include "efi/efi_types.h"
#include "hw/types.h"
#include "memory_map_snapshot.h"

// What exit_boot hands to capture_final_memmap.
struct exit_context {
  boot_params* bp;
  efi_info* efi;
};

// Called with each map about to be handed to ExitBootServices.
using exit_boot_callback = efi_status_t (*)(memory_map_snapshot* map,
                                            void* context);

// Leaves boot services ("efi=disable_early_pci_dma" quiesces bus masters
// first): takes an installed snapshot, runs the callback on it and calls
// ExitBootServices with its key; a stale key (EFI_INVALID_PARAMETER) gets
// one refresh into the same record, the callback again and one retry. A
// failure before the first ExitBootServices is returned with the snapshot
// uninstalled and freed; a failure after it halts. On success interrupts
// are disabled and the snapshot last handed to the callback is the final
// map.
EXTERN_C efi_status_t leave_boot_services_with_retry(
    efi_handle_t handle, void* context, exit_boot_callback callback);

// Fills context->efi from the map: loader signature "EL64" or "EL32", the
// system table, the descriptor size and version, the address and size of
// the descriptors. Always EFI_SUCCESS.
EXTERN_C efi_status_t capture_final_memmap(memory_map_snapshot* map,
                                           exit_context* context);

// The exit step of the stub's main flow: sizes the e820 extension and sets
// up the unaccepted-memory table from a private map, leaves boot services,
// sets alt_mem_k and converts the final map into the e820 table of `bp`.
// A failure is returned only while boot services remain (with nothing of
// this step left allocated); after the first ExitBootServices it halts.
EXTERN_C efi_status_t exit_boot(efi_handle_t handle, boot_params* bp);

// Descriptors boot_params holds without an extension record, less the
// margin for descriptors the final map may gain.
inline constexpr u64 EXIT_BOOT_MAP_WITHOUT_EXTENSION = 96;

// Disables interrupts and halts for good: the end of a boot that failed
// after the first ExitBootServices call.
EXTERN_C [[noreturn]] void halt_after_boot_services();

// Built with the unaccepted-memory bitmap: creates (or finds) the
// unaccepted-memory table for the `nr_desc` descriptors of `map` while boot
// services remain.
EXTERN_C efi_status_t create_unaccepted_bitmap_table(u32 nr_desc,
                                                     memory_map_snapshot* map);
