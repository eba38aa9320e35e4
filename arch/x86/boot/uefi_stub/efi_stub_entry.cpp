// The UEFI stub's main flow: every UEFI road into the image runs it, from
// the firmware's system table to the jump into the kernel core. It builds
// or completes boot_params, places and decompresses the kernel core, hands
// the firmware's knowledge of the machine over, leaves boot services and
// enters the kernel core; every failure ends the image through the
// firmware's Exit.
#include "efi_stub_entry.h"

#include "boot_seed_table.h"
#include "cmdline.h"
#include "config_table_lookup.h"
#include "efi/dxe_services.h"
#include "efi/loaded_image.h"
#include "efi/memory_attribute.h"
#include "efi/system_table.h"
#include "efi/vendor_protocols.h"
#include "efi_paging_switch.h"
#include "exit_boot.h"
#include "firmware_call.h"
#include "firmware_quirks.h"
#include "firmware_services.h"
#include "graphics_output_setup.h"
#include "hw/cpu.h"
#include "hw/phys.h"
#include "initrd_obtain.h"
#include "kaslr.h"
#include "kernel_image_protection.h"
#include "kernel_virtual_offset.h"
#include "measurement_log_copy.h"
#include "memory_wipe_request.h"
#include "page_allocation.h"
#include "payload_constants.h"
#include "protocol_calls.h"
#include "random_placement.h"
#include "secure_boot_mode.h"
#include "sev_guest_setup.h"
#include "stub_cmdline.h"
#include "stub_console.h"
#include "stub_option_state.h"
#include "unpack_core.h"

void* stub_loaded_image;

namespace {

constexpr u64 BOOT_PARAMS_PAGE = sizeof(boot_params);
static_assert(BOOT_PARAMS_PAGE == 4096);
constexpr u64 ANY_ADDRESS = ~0ull;
constexpr u64 BELOW_4G = 0xffffffffull;
constexpr u64 KERNEL_BUFFER_MIN = 0x1000000;
constexpr u64 KERNEL_BUFFER_ALIGN = 0x200000;

// What a boot loader of the UEFI road is, and the header values it sets.
constexpr u8 LOADER_TYPE_UEFI_STUB = 0x21;
constexpr u16 VIDEO_MODE_NORMAL = 0xffff;
constexpr u32 INITRD_CEILING = 0x7fffffff;

constexpr u64 LOW_HALF = 0xffffffffull;

// The common failure exit.
[[noreturn]] void fail(efi_handle_t handle, efi_status_t status) {
  stub_log("\0013ERROR: efi_stub_entry() failed!\n");
  give_back_to_firmware(handle, status);
}

// The PE roads: a zeroed page for boot_params with the four header values
// and the command line built from the load options.
boot_params* build_boot_params(efi_handle_t handle) {
  void* loaded = nullptr;
  efi_status_t status =
      efi_handle_protocol(handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded);
  if (status != EFI_SUCCESS) {
    stub_log("\0013ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
    give_back_to_firmware(handle, status);
  }
  stub_loaded_image = loaded;

  u64 page = 0;
  status = alloc_pages_below(BOOT_PARAMS_PAGE, &page, ANY_ADDRESS);
  if (status != EFI_SUCCESS) give_back_to_firmware(handle, status);

  boot_params* bp = hw::phys<boot_params>(page);
  __builtin_memset(bp, 0, BOOT_PARAMS_PAGE);
  bp->hdr.root_flags = 1;
  bp->hdr.vid_mode = VIDEO_MODE_NORMAL;
  bp->hdr.type_of_loader = LOADER_TYPE_UEFI_STUB;
  bp->hdr.initrd_addr_max = INITRD_CEILING;

  const char* cmdline = load_options_to_utf8_cmdline(stub_loaded_image);
  if (!cmdline) {
    release_page_span(BOOT_PARAMS_PAGE, page);
    give_back_to_firmware(handle, EFI_OUT_OF_RESOURCES);
  }
  const u64 address = hw::phys_addr(cmdline);
  bp->hdr.cmd_line_ptr = static_cast<u32>(address);
  bp->ext_cmd_line_ptr = static_cast<u32>(address >> 32);
  return bp;
}

// The DXE services table, kept only with its signature.
void* find_dxe_services() {
  void* table = find_config_table_by_guid(DXE_SERVICES_TABLE_GUID);
  if (table && *static_cast<const u64*>(table) != DXE_SERVICES_SIGNATURE) {
    stub_log("\0014WARNING: Ignoring DXE services table: invalid signature\n");
    return nullptr;
  }
  return table;
}

// A protocol interface, or null when the firmware has none; nothing of a
// failed lookup is used.
void* locate_or_null(const efi_guid_t& guid) {
  void* interface = nullptr;
  if (efi_locate_protocol(&guid, nullptr, &interface) != EFI_SUCCESS)
    return nullptr;
  return interface;
}

// The command line the record names, or null.
const char* command_line_of(const boot_params* bp) {
  const u64 address = bp->hdr.cmd_line_ptr | (u64{bp->ext_cmd_line_ptr} << 32);
  return address ? hw::phys<const char>(address) : nullptr;
}

// The placement seed: eight bytes of the firmware's random-number protocol
// (nothing of a failed call is used) mixed with the stub's own entropy.
u64 placement_seed() {
  u64 seed = 0;
  if (firmware_rng_bytes(sizeof seed, &seed) != EFI_SUCCESS) seed = 0;
  return seed ^ kaslr_get_random_long("EFI");
}

// Randomises the placement unless "nokaslr": the virtual offset from the
// seed's upper half; the seed (whose lower half picks the physical slot)
// is returned.
u64 randomize_placement(boot_params* bp, u64* virt_addr) {
  if (stub_option_state.nokaslr) return 0;
  u64 seed = placement_seed();
  *virt_addr = randomized_virtual_offset(seed, kernel_total_size);
  if (old_ami_firmware()) {
    stub_log(
        "\0017DEBUG: AMI firmware v2.0 or older detected - disabling "
        "physical KASLR\n");
    seed &= ~LOW_HALF;
  } else if (kaslr_veto_hit) {
    stub_log(
        "\0016%s detected on the kernel command line - disabling physical "
        "KASLR\n",
        kaslr_veto_hit);
    seed &= ~LOW_HALF;
  }
  bp->hdr.loadflags |= LOADFLAG_RANDOMIZED;
  return seed;
}

void set_initrd_fields(boot_params* bp, const korvo_efi_initrd* initrd) {
  if (!initrd || !initrd->size) return;
  bp->hdr.ramdisk_image = static_cast<u32>(initrd->base);
  bp->ext_ramdisk_image = static_cast<u32>(initrd->base >> 32);
  bp->hdr.ramdisk_size = static_cast<u32>(initrd->size);
  bp->ext_ramdisk_size = static_cast<u32>(initrd->size >> 32);
}

// The firmware's unaccepted-memory protocol, when it has one, is told that
// the kernel core accepts memory itself.
void allow_unaccepted_memory() {
  void* protocol = locate_or_null(UNACCEPTED_MEMORY_PROTOCOL_GUID);
  if (protocol && efi_allow_unaccepted_memory(protocol) != EFI_SUCCESS)
    stub_log("\0013ERROR: Memory acceptance protocol failed\n");
}

}  // namespace

void efi_stub_entry(efi_handle_t handle, void* systab, boot_params* bp) {
  firmware_systab = systab;
  if (*static_cast<const u64*>(systab) != EFI_SYSTEM_TABLE_SIGNATURE)
    give_back_to_firmware(handle, EFI_INVALID_PARAMETER);

  if (!bp) bp = build_boot_params(handle);

  const u64 unsupported = snp_unsupported_status_bits(sev_status_read());
  if (unsupported) {
    stub_log("\0013ERROR: Unsupported SEV-SNP features detected: 0x%llx\n",
             static_cast<unsigned long long>(unsupported));
    give_back_to_firmware(handle, EFI_UNSUPPORTED);
  }

  dxe_services = find_dxe_services();
  memory_attribute_service = locate_or_null(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID);

  efi_status_t status = efi_setup_5level_paging();
  if (status != EFI_SUCCESS) {
    stub_log("\0013ERROR: efi_setup_5level_paging() failed!\n");
    fail(handle, status);
  }

  const char* cmdline = command_line_of(bp);
  find_kaslr_veto_word(cmdline);
  status = scan_stub_cmdline_options(cmdline);
  if (status != EFI_SUCCESS) {
    stub_log("\0013ERROR: Failed to parse options\n");
    fail(handle, status);
  }

  if (stub_option_state.mem_encrypt > 0)
    bp->hdr.xloadflags |= XLOAD_MEM_ENCRYPT;

  // The placement entropy hashes the record in use.
  active_boot_params = bp;
  u64 needed_size =
      output_len > kernel_total_size ? u64{output_len} : kernel_total_size;
  needed_size =
      (needed_size + KERNEL_BUFFER_ALIGN - 1) & ~(KERNEL_BUFFER_ALIGN - 1);
  u64 virt_addr = VIRT_OFFSET_BASE;
  const u64 seed = randomize_placement(bp, &virt_addr);

  u64 buffer = 0;
  status = alloc_at_random_slot(
      needed_size, KERNEL_BUFFER_ALIGN, &buffer, seed & LOW_HALF, EfiLoaderCode,
      KERNEL_BUFFER_MIN, firmware_is_64bit ? ANY_ADDRESS : BELOW_4G);
  if (status != EFI_SUCCESS) {
    stub_log("\0013ERROR: Failed to decompress kernel\n");
    fail(handle, status);
  }

  const u64 entry = unpack_core_image(hw::phys<u8>(buffer), virt_addr,
                                      decompress_failure_notice);
  if (entry == UNPACK_FAILED) {
    release_page_span(needed_size, buffer);
    stub_log("\0013ERROR: Failed to decompress kernel\n");
    fail(handle, EFI_LOAD_ERROR);
  }

  status = make_range_executable(buffer, core_text_span);
  if (status == EFI_SUCCESS)
    status = make_range_executable(buffer + core_init_text_start,
                                   core_init_text_span);
  if (status != EFI_SUCCESS) {
    stub_log("\0013ERROR: Failed to decompress kernel\n");
    fail(handle, status);
  }

  korvo_efi_initrd* initrd = nullptr;
  status = obtain_initrd(stub_loaded_image, bp->hdr.initrd_addr_max,
                         ANY_ADDRESS, &initrd);
  if (status != EFI_SUCCESS) fail(handle, status);
  set_initrd_fields(bp, initrd);

  if (bp->secure_boot == efi_secureboot_mode_unset)
    bp->secure_boot = probe_secure_boot_mode();

  arm_memory_wipe_request();
  stash_boot_seed();
  copy_measurement_log();

  __builtin_memset(&bp->screen_info, 0, sizeof bp->screen_info);
  __builtin_memset(&bp->edid_info, 0, sizeof bp->edid_info);
  configure_graphics_output(&bp->screen_info, &bp->edid_info);

  collect_pci_option_roms(bp);
  apply_apple_quirks(bp);
  allow_unaccepted_memory();

  status = exit_boot(handle, bp);
  if (status != EFI_SUCCESS) {
    stub_log("\0013ERROR: exit_boot() failed!\n");
    fail(handle, status);
  }

  // No firmware from here on.
  sev_guest_setup(bp);
  apply_paging_depth();
  hw::jump_to_kernel(buffer + entry, hw::phys_addr(bp));
}
