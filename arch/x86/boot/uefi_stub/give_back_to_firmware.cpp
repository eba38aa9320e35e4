/*
 * Calls Exit and, should it return, halts in a loop, since an interrupt ends a single hlt.
 */
#include "efi_stub_entry.h"
#include "firmware_services.h"
#include "hw/cpu.h"

void give_back_to_firmware(efi_handle_t handle, efi_status_t status) {
  efi_exit(handle, status, 0, nullptr);
  for (;;) hw::hlt();
}
