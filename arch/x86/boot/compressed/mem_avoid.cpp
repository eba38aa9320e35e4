// What a randomly placed kernel core must not overlap: the compressed
// payload up to the end of the output buffer, the initrd, the command line,
// the boot parameter page, the "memmap" ranges, and every setup_data record
// with the memory its indirect records name.
#include "boot/bootparam.h"
#include "boot/setup_data_walk.h"
#include "cmdline.h"
#include "hw/phys.h"
#include "kaslr_internal.h"

phys_range avoid_regions[AVOID_REGION_COUNT];

void build_avoid_list(u64 input, u64 output) {
  const boot_params* bp = active_boot_params;

  // Up to the end of the output buffer. Should the payload lie above the
  // buffer's end, the difference wraps and everything from the payload up
  // is avoided.
  avoid_regions[AVOID_PAYLOAD] = {input, output + bp->hdr.init_size - input};

  avoid_regions[AVOID_INITRD] = {
      bp->hdr.ramdisk_image | (u64(bp->ext_ramdisk_image) << 32),
      bp->hdr.ramdisk_size | (u64(bp->ext_ramdisk_size) << 32)};

  const u64 cmdline = command_line_address();
  if (cmdline) {
    const u64 length =
        text_length(hw::phys<const char>(cmdline), PLACEMENT_CMDLINE_SCAN);
    avoid_regions[AVOID_CMDLINE] = {cmdline, length + 1};
  }

  avoid_regions[AVOID_BOOT_PARAMS] = {hw::phys_addr(bp), BOOT_PARAMS_PAGE_SIZE};
}

namespace {

struct overlap_search {
  u64 start;
  u64 end;
  bool found = false;
  phys_range best = {0, 0};

  // A later candidate wins only with a strictly lower start.
  void consider(u64 range_start, u64 range_size) {
    if (range_start < end && start < range_end(range_start, range_size) &&
        (!found || range_start < best.start)) {
      best = {range_start, range_size};
      found = true;
    }
  }
};

}  // namespace

bool find_lowest_overlap(u64 start, u64 end, phys_range* overlap) {
  overlap_search search{start, end};
  for (const phys_range& r : avoid_regions) search.consider(r.start, r.size);

  walk_setup_data(active_boot_params->hdr.setup_data,
                  [&](u64 node, const setup_data* record) {
                    const u32 len = record->len;
                    search.consider(node, sizeof(setup_data) + u64(len));

                    // An indirect record names memory elsewhere; one too
                    // short to hold the description names nothing.
                    if (record->type == SETUP_KIND_INDIRECT &&
                        len >= sizeof(setup_indirect)) {
                      const setup_indirect* indirect =
                          reinterpret_cast<const setup_indirect*>(
                              setup_data_payload(record));
                      if (indirect->type != SETUP_KIND_INDIRECT)
                        search.consider(indirect->addr, indirect->len);
                    }
                    return true;
                  });

  if (search.found) *overlap = search.best;
  return search.found;
}
