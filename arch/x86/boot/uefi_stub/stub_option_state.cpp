// Kept apart from the option parser: the soft-reserve answer is linked
// wherever placement asks it, the parser only where the UEFI road runs.
#include "stub_option_state.h"

stub_option_flags stub_option_state;

bool __efi_soft_reserve_enabled() { return !stub_option_state.nosoftreserve; }
