// Stand-in until the unaccepted-memory bitmap is built: records nothing and
// accepts nothing, as on firmware that reports no unaccepted memory.
#include "unaccepted_memory.h"

void record_unaccepted_range(u64, u64) {}
