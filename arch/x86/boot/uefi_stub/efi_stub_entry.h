// The routine every UEFI road into the image ends in, and the way back to
// the firmware when the boot cannot go on.
#pragma once

#include "boot/bootparam.h"
#include "efi/efi_types.h"

// Called by the entries (efi_entries.S) in 64-bit mode with the stub's
// calling convention: the image handle, the firmware's system table (64-bit
// or 32-bit layout, as firmware_is_64bit says) and the loader's boot_params,
// null on the PE roads. Never returns.
EXTERN_C [[noreturn]] void efi_stub_entry(efi_handle_t handle, void* systab,
                                          boot_params* bp);

// The image's loaded-image interface on the PE roads, null on the handover
// roads.
EXTERN_C void* stub_loaded_image;

// The unpacker's error routine on the UEFI road: prints the reason of a
// failed gzip stage as a warning and returns.
EXTERN_C void decompress_failure_notice(const char* message);

// Ends the image through the firmware's Exit(handle, status, 0, null); 32-bit
// firmware receives the status narrowed. Should Exit return, the processor
// halts for good.
EXTERN_C [[noreturn]] void give_back_to_firmware(efi_handle_t handle,
                                                 efi_status_t status);
