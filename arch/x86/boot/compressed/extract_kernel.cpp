// The extraction driver: boot_params, console, placement, unpacking and the
// hand-off address.
#include "extract_kernel.h"

#include "boot/bootparam.h"
#include "boot_params_sanitize.h"
#include "boot_pgtable.h"
#include "cmdline.h"
#include "confidential_guest.h"
#include "early_console.h"
#include "hw/phys.h"
#include "kaslr.h"
#include "paging_depth.h"
#include "payload_constants.h"
#include "stub_heap.h"
#include "stub_idt.h"
#include "unpack_core.h"

namespace {

constexpr u8 kVideoModeMono = 7;
constexpr u64 kTextMemoryColour = 0xb8000;
constexpr u64 kTextMemoryMono = 0xb0000;
constexpr u16 kCrtcIndexColour = 0x3d4;
constexpr u16 kCrtcIndexMono = 0x3b4;

bool aligned_2m(u64 v) { return (v & (KERNEL_ALIGN - 1)) == 0; }

void print_hex_line(const char* label, u64 value) {
  econ_write(label);
  econ_write_hex64(value);
  econ_write("\n");
}

void set_up_console(const boot_params* bp) {
  const screen_info& si = bp->screen_info;
  if (si.orig_video_mode == kVideoModeMono) {
    text_buffer = kTextMemoryMono;
    crtc_index_port = kCrtcIndexMono;
  } else {
    text_buffer = kTextMemoryColour;
    crtc_index_port = kCrtcIndexColour;
  }
  screen_rows = si.orig_video_lines;
  screen_cols = si.orig_video_cols;
  econ_install_port_hooks();
  // An SEV-ES guest cannot reach the screen: serial output only.
  if (sev_status_value & SEV_STATUS_ES_ACTIVE) {
    screen_rows = 0;
    screen_cols = 0;
  }
}

}  // namespace

#if !defined(HW_BARE_METAL)
u64 extract_host_image_address = KERNEL_LOAD_BASE;
#endif

namespace {
u64 stub_image_address() {
#if defined(HW_BARE_METAL)
  return reinterpret_cast<uintptr_t>(stub_heap_area);
#else
  return extract_host_image_address;
#endif
}
}  // namespace

void extract_check_destination(u64 output, u64 virt_addr, u64 needed_size,
                               u64 image_address) {
  if (!aligned_2m(output))
    econ_fatal("Destination physical address inappropriately aligned");
  if (!aligned_2m(virt_addr))
    econ_fatal("Destination virtual address inappropriately aligned");
  if (image_address >= DESTINATION_ADDRESS_LIMIT)
    econ_fatal("Destination address too large");
  // Written so that a huge virtual address cannot wrap below the limit.
  if (virt_addr > KERNEL_SPAN_LIMIT ||
      needed_size > KERNEL_SPAN_LIMIT - virt_addr)
    econ_fatal("Destination virtual address is beyond the kernel mapping area");
}

u64 extract_needed_size() {
  u64 size = output_len;
  if (kernel_total_size > size) size = kernel_total_size;
  return (size + KERNEL_ALIGN - 1) & ~(KERNEL_ALIGN - 1);
}

u64 extract_kernel(boot_params* bp, u64 output) {
  bp->hdr.loadflags &= static_cast<u8>(~LOADFLAG_RANDOMIZED);
  active_boot_params = bp;
  u64 virt_addr = KERNEL_LOAD_BASE;

  const int encrypt_on = boot_cmdline_flag("mem_encrypt=on");
  const int encrypt_off = boot_cmdline_flag("mem_encrypt=off");
  if (encrypt_on > encrypt_off) bp->hdr.xloadflags |= XLOAD_MEM_ENCRYPT;

  if (bp->sentinel != 0) sanitize_boot_params(bp);

  set_up_console(bp);
  serial_console_from_cmdline();

  bp->acpi_rsdp_addr = acpi_rsdp_locate();

  econ_write("early console in extract_kernel\n");

  stub_heap_start = reinterpret_cast<uintptr_t>(stub_heap_area);
  stub_heap_end = stub_heap_start + STUB_HEAP_SIZE;

  const u64 needed_size = extract_needed_size();
  const u64 payload = reinterpret_cast<uintptr_t>(input_data);
  print_hex_line("input_data: 0x", payload);
  print_hex_line("input_len: 0x", input_len);
  print_hex_line("output: 0x", output);
  print_hex_line("output_len: 0x", output_len);
  print_hex_line("kernel_total_size: 0x", kernel_total_size);
  print_hex_line("needed_size: 0x", needed_size);
  print_hex_line("trampoline_32bit: 0x", trampoline_32bit);

  pick_kernel_placement(payload, &output, needed_size, &virt_addr);

  extract_check_destination(output, virt_addr, needed_size,
                            stub_image_address());
  // The kernel core starts on this identity map, where no page fault is
  // handled any more: all of its memory is mapped, not only the bytes the
  // unpacker writes (its zero-initialised data may reach past them).
  map_identity_range(output, output + needed_size);

  econ_write("\nDecompressing Korvo... ");

  if (unaccepted_bitmap_table_find()) {
    econ_write("Accepting memory... ");
    accept_memory(output, needed_size);
  }

  const u64 entry_offset =
      unpack_core_image(hw::phys<u8>(output), virt_addr, econ_fatal);
  // The failure value is never an entry: stop here instead of jumping.
  if (entry_offset == UNPACK_FAILED) econ_fatal("Kernel decompression failed");

  econ_write("done.\nBooting the kernel (entry_offset: 0x");
  econ_write_hex64(entry_offset);
  econ_write(").\n");

  // Reported while the console and the traps are still as they were.
  if (early_nmi_count != 0) {
    econ_write("Spurious early NMIs ignored: ");
    econ_write_decimal(early_nmi_count);
    econ_write("\n");
  }
  drop_early_traps();

  return output + entry_offset;
}
