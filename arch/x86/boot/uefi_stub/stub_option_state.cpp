// The option state and the soft-reserve answer it gives, kept apart from the
// option parser: the answer is linked wherever placement asks it (in the
// image it replaces the protected-mode stub's weak default), the parser only
// where the UEFI road runs. On the boot-protocol road the state stays zero
// (the moved stub clears its zero-initialised data), so the answer is yes.
#include "stub_option_state.h"

#include "efi_soft_reserve.h"

stub_options stub_option_state;

bool __efi_soft_reserve_enabled() { return !stub_option_state.nosoftreserve; }
