// Validation and rescission of one 4 KiB page: PVALIDATE at VMPL 0, the
// SVSM's validation call otherwise. A page just validated has its first and
// last byte read when the processor wants it touched.
#include "hw/cpu.h"
#include "hw/phys.h"
#include "sev_guest.h"

namespace {

constexpr u64 kPageSize = 4096;

void pvalidate_directly(u64 vaddr, bool validate) {
  bool unchanged = false;
  const int rc = hw::pvalidate(vaddr, false, validate, &unchanged);
  if (rc != 0 || unchanged)
    sev_es_terminate(TERM_SET_GUEST, TERM_VALIDATION_FAILED);
}

void pvalidate_through_svsm(u64 paddr, bool validate, svsm_ca* caa,
                            u64 caa_pa) {
  svsm_call call{};
  call.caa = caa;
  const unsigned long flags = hw::irq_save();

  svsm_pvalidate_call& request = caa->pvalidate;
  request.num_entries = 1;
  request.cur_index = 0;
  request.entry[0] = svsm_pvalidate_4k(paddr, validate);

  call.rax = SVSM_VALIDATE_CALL_ID;
  call.rcx = caa_pa + __builtin_offsetof(svsm_ca, svsm_buffer);

  // The request stays as built across retries.
  int rc;
  do {
    rc = svsm_call_via_msr(&call);
  } while (rc == SEV_EAGAIN);
  if (rc != 0) sev_es_terminate(TERM_SET_GUEST, TERM_VALIDATION_FAILED);

  hw::irq_restore(flags);
}

}  // namespace

void pvalidate_one_page(u64 vaddr, u64 paddr, bool validate, svsm_ca* caa,
                        u64 caa_pa) {
  if (svsm_guest_vmpl_level == 0)
    pvalidate_directly(vaddr, validate);
  else
    pvalidate_through_svsm(paddr, validate, caa, caa_pa);

  if (validate && snp_touch_after_validate == 1) {
    hw::touch_byte(vaddr);
    hw::touch_byte(vaddr + kPageSize - 1);
  }
}
