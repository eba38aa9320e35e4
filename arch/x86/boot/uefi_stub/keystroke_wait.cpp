/*
 * Waits on two firmware events at once, the console's key event and a one-shot timer, and turns
 * the index of the one that fired into a result.
 */
#include "keystroke_wait.h"

#include "efi/boot_services.h"
#include "firmware_services.h"

efi_status_t await_keystroke_or_timeout(u64 microseconds,
                                        efi_input_key_t* key) {
  if (!efi_system_info().con_in) return EFI_UNSUPPORTED;

  efi_event_t timer = nullptr;
  efi_status_t status =
      efi_create_event(EVT_TIMER, 0, nullptr, nullptr, &timer);
  if (status != EFI_SUCCESS) return status;

  // The timer counts in 100 ns units.
  status = efi_set_timer(timer, TimerRelative, microseconds * 10);
  if (status == EFI_SUCCESS) {
    const efi_event_t events[2] = {efi_con_in_wait_for_key(), timer};
    u64 index = 0;
    status = efi_wait_for_event(2, events, &index);
    if (status == EFI_SUCCESS)
      status = index == 0 ? efi_con_in_read_key_stroke(key) : EFI_TIMEOUT;
  }
  // Reached also when arming the timer or waiting failed, so the event does not leak.
  efi_close_event(timer);
  return status;
}
