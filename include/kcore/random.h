// Random bytes.
#pragma once

#include "kcore/types.h"

// Lets modules request len random bytes, written into the caller's buffer.
extern "C" void KCORE_FN(get_random_bytes)(void* buf, size_t len);
