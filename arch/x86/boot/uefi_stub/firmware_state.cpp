// The two globals every firmware call of the stub goes through.
#include "firmware_call.h"

#if defined(HW_HOST)
#include <cstdio>
#include <cstdlib>
#endif

// Zero-initialised: efi_stub_entry stores the system table first.
void* firmware_systab;
// Initialised data: 1 in the image file, cleared by the 32-bit entries.
u8 firmware_is_64bit = 1;
// Zero-initialised: cleared with the rest of the stub's data at entry.
u8 boot_services_exit_called;

#if defined(HW_HOST)
void efi_host_value_above_4g(u64 value) {
  std::fprintf(stderr,
               "32-bit firmware call: the value 0x%llx does not fit in 32 "
               "bits (the stub's data must lie below 4 GiB)\n",
               static_cast<unsigned long long>(value));
  std::abort();
}
#endif
