/*
 * Joins the two halves of the command line's physical address from active_boot_params and runs
 * option lookups on that line, answering -1 while no address is known.
 */
#include "boot/bootparam.h"
#include "cmdline.h"
#include "hw/phys.h"

boot_params* active_boot_params;

u64 command_line_address() {
  const boot_params* bp = active_boot_params;
  if (bp == nullptr) return 0;
  // ext_cmd_line_ptr supplies bits 32-63, so a line above 4 GiB stays reachable.
  return (static_cast<u64>(bp->ext_cmd_line_ptr) << 32) | bp->hdr.cmd_line_ptr;
}

int boot_cmdline_value(const char* option, char* buffer, int bufsize) {
  const u64 address = command_line_address();
  if (address == 0) return -1;
  return cmdline_find_option(hw::phys<const char>(address), option, buffer,
                             bufsize);
}

int boot_cmdline_flag(const char* option) {
  const u64 address = command_line_address();
  if (address == 0) return -1;
  return cmdline_find_option_bool(hw::phys<const char>(address), option);
}
