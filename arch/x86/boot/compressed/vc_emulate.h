// The emulations behind the full #VC handler: each fills the boot GHCB page
// for one kind of exit, makes the page call and writes the results into the
// interrupted code's registers.
#pragma once

#include "ghcb.h"

// The IOIO exit information of the decoded IN, OUT, INS or OUTS; false for
// any other first opcode byte.
bool build_ioio_exit_info(es_em_ctxt* ctxt, u64* exit_info);
// ES_OK, ES_RETRY when a REP string form has elements left, or a failure.
es_result vc_emulate_ioio(ghcb* g, es_em_ctxt* ctxt);
es_result vc_emulate_cpuid(ghcb* g, es_em_ctxt* ctxt);
// RDTSC or RDTSCP, by exit code.
es_result vc_emulate_rdtsc(ghcb* g, es_em_ctxt* ctxt, u64 exit_code);
