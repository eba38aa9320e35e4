// The protocol members the stub calls or reads, for interfaces of either
// width (firmware_call.h). Each takes the interface pointer as the firmware
// handed it out (HandleProtocol, LocateProtocol, a configuration table);
// the lookups of firmware_services.h never hand out a null one.
//
// As in firmware_services.h, out-parameters are written only on success,
// except:
//   - efi_load_file: with EFI_BUFFER_TOO_SMALL, *buffer_size receives the
//     size the file needs (the size probe);
//   - efi_device_properties_get_all: with EFI_BUFFER_TOO_SMALL, *size
//     receives the size the blob needs.
#pragma once

#include "efi/device_path.h"
#include "efi/efi_types.h"
#include "efi/graphics_output.h"
#include "efi/smbios.h"
#include "hw/types.h"

// Loaded image: the members the stub reads.
struct efi_loaded_image_view {
  efi_handle_t device_handle;
  void* load_options;
  u32 load_options_size;
};
efi_loaded_image_view efi_loaded_image_fields(void* loaded_image);

// Graphics output.
efi_status_t efi_gop_query_mode(void* gop, u32 mode, u64* size_of_info,
                                efi_graphics_output_mode_information_t** info);
efi_status_t efi_gop_set_mode(void* gop, u32 mode);
struct efi_gop_mode_view {
  u32 max_mode;
  u32 mode;
  efi_graphics_output_mode_information_t* info;
  u64 size_of_info;
  u64 frame_buffer_base;
  u64 frame_buffer_size;
};
// The interface's Mode record; all zero when the firmware gives none.
efi_gop_mode_view efi_gop_mode(void* gop);

// EDID (active or discovered).
struct efi_edid_view {
  u32 size;
  const u8* edid;
};
efi_edid_view efi_edid_fields(void* edid_protocol);

// PCI I/O.
efi_status_t efi_pci_io_config_read(void* pci_io, u32 width, u32 offset,
                                    u64 count, void* buffer);
efi_status_t efi_pci_io_config_write(void* pci_io, u32 width, u32 offset,
                                     u64 count, void* buffer);
efi_status_t efi_pci_io_get_location(void* pci_io, u64* segment, u64* bus,
                                     u64* device, u64* function);
struct efi_pci_rom_view {
  u64 size;
  void* image;
};
efi_pci_rom_view efi_pci_io_rom(void* pci_io);

// RNG.
efi_status_t efi_rng_get_rng(void* rng, const efi_guid_t* algorithm, u64 length,
                             u8* value);

// TCG2 and CC measurement (the same member layout for these calls).
efi_status_t efi_tcg2_get_event_log(void* tcg2, u32 format, u64* location,
                                    u64* last_entry, bool* truncated);
efi_status_t efi_tcg2_hash_log_extend_event(void* tcg2, u64 flags, u64 data,
                                            u64 length, void* event);
efi_status_t efi_cc_get_event_log(void* cc, u32 format, u64* location,
                                  u64* last_entry, bool* truncated);
efi_status_t efi_cc_hash_log_extend_event(void* cc, u64 flags, u64 data,
                                          u64 length, void* event);
efi_status_t efi_cc_map_pcr_to_mr_index(void* cc, u32 pcr, u32* mr_index);

// Memory attributes.
efi_status_t efi_memattr_get(void* protocol, u64 base, u64 length,
                             u64* attributes);
efi_status_t efi_memattr_set(void* protocol, u64 base, u64 length,
                             u64 attributes);
efi_status_t efi_memattr_clear(void* protocol, u64 base, u64 length,
                               u64 attributes);

// Load file 2.
efi_status_t efi_load_file(void* load_file2, efi_device_path_t* path,
                           bool boot_policy, u64* buffer_size, void* buffer);

// Device path from text: the new path, or null.
efi_device_path_t* efi_text_to_device_path(void* protocol,
                                           const efi_char16_t* text);

// Simple file system and files.
efi_status_t efi_open_volume(void* file_system, void** root);
efi_status_t efi_file_open(void* file, void** new_file,
                           const efi_char16_t* name, u64 open_mode,
                           u64 attributes);
efi_status_t efi_file_close(void* file);
efi_status_t efi_file_read(void* file, u64* size, void* buffer);
efi_status_t efi_file_get_info(void* file, const efi_guid_t* info_type,
                               u64* size, void* buffer);

// SMBIOS protocol; *handle is in and out.
efi_status_t efi_smbios_get_next(void* smbios, u16* handle, u8* type,
                                 efi_smbios_table_header_t** record,
                                 efi_handle_t* producer);

// DXE services table (a configuration table of the firmware's width).
struct efi_gcd_descriptor_view {
  u64 base;
  u64 length;
  u64 capabilities;
  u64 attributes;
  u32 gcd_type;
};
efi_status_t efi_dxe_get_memory_space_descriptor(void* dxe, u64 base,
                                                 efi_gcd_descriptor_view* out);
efi_status_t efi_dxe_set_memory_space_attributes(void* dxe, u64 base,
                                                 u64 length, u64 attributes);

// Apple's device properties.
u64 efi_device_properties_version(void* protocol);
efi_status_t efi_device_properties_get_all(void* protocol, void* buffer,
                                           u32* size);
// Apple's set-OS protocol, 64-bit firmware only (EFI_UNSUPPORTED on 32-bit
// firmware, without a call).
u64 efi_apple_set_os_version(void* protocol);
efi_status_t efi_apple_report_os_version(void* protocol, const char* text);
efi_status_t efi_apple_report_os_vendor(void* protocol, const char* text);

// The memory-acceptance protocol's one function.
efi_status_t efi_allow_unaccepted_memory(void* protocol);
