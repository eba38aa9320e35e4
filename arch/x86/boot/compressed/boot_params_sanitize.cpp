// Scrub of an unclean boot parameter record.
#include "boot_params_sanitize.h"

#include "boot/bootparam.h"

#define BP_FIELD(f)                                       \
  {                                                       \
    static_cast<u32>(__builtin_offsetof(boot_params, f)), \
        sizeof(boot_params::f)                            \
  }

// A field left out of this list is lost in a scrub. Extra entries beyond the count fail to
// compile, while missing ones become zero-length entries that copy nothing.
const boot_params_to_save boot_params_keep_list[BOOT_PARAMS_KEEP_COUNT] = {
    BP_FIELD(screen_info),
    BP_FIELD(apm_bios_info),
    BP_FIELD(tboot_addr),
    BP_FIELD(ist_info),
    BP_FIELD(hd0_info),
    BP_FIELD(hd1_info),
    BP_FIELD(sys_desc_table),
    BP_FIELD(olpc_ofw_header),
    BP_FIELD(efi_info),
    BP_FIELD(alt_mem_k),
    BP_FIELD(scratch),
    BP_FIELD(e820_entries),
    BP_FIELD(eddbuf_entries),
    BP_FIELD(edd_mbr_sig_buf_entries),
    BP_FIELD(edd_mbr_sig_buffer),
    BP_FIELD(secure_boot),
    BP_FIELD(hdr),
    BP_FIELD(e820_table),
    BP_FIELD(eddbuf),
    BP_FIELD(cc_blob_address),
};
#undef BP_FIELD

// The scrub copies this many bytes back over the record, so a smaller record would be overrun and
// a larger one would keep an uncleared tail.
static_assert(sizeof(boot_params) == BOOT_PARAMS_SCRATCH_SIZE);

// In initialised data, and cleared on every use.
__attribute__((section(".data")))
u8 boot_params_scrub_scratch[BOOT_PARAMS_SCRATCH_SIZE] = {};

void sanitize_boot_params(boot_params* bp) {
  if (bp->sentinel == 0) return;
  auto* record = reinterpret_cast<u8*>(bp);
  u8* scratch = boot_params_scrub_scratch;
  // Bytes that no kept field covers reach the record from here, so leftovers of an earlier call
  // must go first.
  for (u32 i = 0; i < BOOT_PARAMS_SCRATCH_SIZE; ++i) scratch[i] = 0;
  for (const boot_params_to_save& keep : boot_params_keep_list)
    for (u32 i = 0; i < keep.len; ++i)
      scratch[keep.start + i] = record[keep.start + i];
  // The record is overwritten only after every kept field has been saved.
  for (u32 i = 0; i < BOOT_PARAMS_SCRATCH_SIZE; ++i) record[i] = scratch[i];
}
