// Stand-in for the decompressor's memory acceptance of the UEFI stub's
// bitmap, which is not built yet: nothing to accept.
#include "confidential_guest.h"

void accept_memory(u64, u64) {}
