// The boot, runtime and console services as the stub calls them, for
// firmware of either width (firmware_call.h).
//
// Every out-parameter is written only when the call succeeds, so nothing a
// failed call left behind can be used. The exceptions, each asked for by the
// code that uses it:
//   - efi_get_memory_map: with EFI_BUFFER_TOO_SMALL, *map_size and
//     *descriptor_size receive the sizes the firmware needs;
//   - efi_get_variable: with EFI_BUFFER_TOO_SMALL, *data_size receives the
//     variable's size;
//   - efi_locate_handle_buffer: a buffer the firmware returned together with
//     a failure is handed back so that the caller can free it (out->buffer
//     stays null when the firmware returned none).
// (protocol_calls.h adds LoadFile's and the device-properties size.)
#pragma once

#include "efi/boot_services.h"
#include "efi/memory_map.h"
#include "efi/simple_text.h"
#include "efi/system_table.h"
#include "hw/types.h"

// What the stub reads from the system table, whatever its layout.
struct efi_system_view {
  u32 revision;
  const efi_char16_t* firmware_vendor;
  void* con_in;   // interface of the firmware's width, or null
  void* con_out;  // interface of the firmware's width, or null
  u64 table_count;
};
efi_system_view efi_system_info();

// Configuration-table entry `index` (below table_count): its GUID and table
// address (a 32-bit address zero-extended).
struct efi_config_entry {
  const efi_guid_t* guid;
  u64 table;
};
efi_config_entry efi_config_table_at(u64 index);

// Boot services.
efi_status_t efi_allocate_pages(u32 allocate_type, u32 memory_type, u64 pages,
                                u64* address);
efi_status_t efi_free_pages(u64 address, u64 pages);
efi_status_t efi_get_memory_map(u64* map_size, efi_memory_desc_t* map,
                                u64* map_key, u64* descriptor_size,
                                u32* descriptor_version);
efi_status_t efi_allocate_pool(u32 memory_type, u64 size, void** buffer);
efi_status_t efi_free_pool(void* buffer);
efi_status_t efi_create_event(u32 type, u32 notify_tpl, void* notify,
                              void* context, efi_event_t* event);
efi_status_t efi_set_timer(efi_event_t event, u32 type, u64 trigger_100ns);
// At most EFI_WAIT_MAX_EVENTS events (the firmware reads them as an array of
// its pointer width).
inline constexpr u64 EFI_WAIT_MAX_EVENTS = 8;
efi_status_t efi_wait_for_event(u64 count, const efi_event_t* events,
                                u64* index);
efi_status_t efi_close_event(efi_event_t event);
// Interface lookups succeed only with an interface: a protocol the firmware
// holds with a null interface counts as missing, and the lookup answers what
// the firmware answers for a missing one (HandleProtocol EFI_UNSUPPORTED,
// LocateProtocol EFI_NOT_FOUND). So nothing is ever called through null.
efi_status_t efi_handle_protocol(efi_handle_t handle, const efi_guid_t* guid,
                                 void** interface);
efi_status_t efi_locate_protocol(const efi_guid_t* guid, void* registration,
                                 void** interface);
// Whether `handle` carries the protocol at all, with or without an
// interface (marker protocols such as the console-output device have none).
bool efi_handle_has_protocol(efi_handle_t handle, const efi_guid_t* guid);

// A handle buffer from LocateHandleBuffer: elements of the firmware's
// pointer width, in pool memory the caller frees with efi_free_pool.
struct efi_handle_list {
  void* buffer;
  u64 count;
  efi_handle_t at(u64 index) const;
};
efi_status_t efi_locate_handle_buffer(u32 search_type, const efi_guid_t* guid,
                                      void* search_key, efi_handle_list* out);
efi_status_t efi_locate_device_path(const efi_guid_t* guid,
                                    efi_device_path_t** path,
                                    efi_handle_t* device);
// The interface of protocol `guid` on the device nearest to *path
// (LocateDevicePath, then HandleProtocol on the device found), with *path
// moved past that device's nodes. A device whose protocol has a null
// interface counts as no device: EFI_NOT_FOUND, as LocateDevicePath answers.
efi_status_t efi_locate_device_interface(const efi_guid_t* guid,
                                         efi_device_path_t** path,
                                         void** interface);
efi_status_t efi_install_configuration_table(const efi_guid_t* guid,
                                             void* table);
efi_status_t efi_disconnect_controller(efi_handle_t controller,
                                       efi_handle_t driver, efi_handle_t child);
efi_status_t efi_stall(u64 microseconds);
efi_status_t efi_exit_boot_services(efi_handle_t image, u64 map_key);
// 32-bit firmware receives the status narrowed.
efi_status_t efi_exit(efi_handle_t image, efi_status_t status,
                      u64 exit_data_size, efi_char16_t* exit_data);

// Runtime services.
efi_status_t efi_get_variable(const efi_char16_t* name,
                              const efi_guid_t* vendor, u32* attributes,
                              u64* data_size, void* data);
efi_status_t efi_set_variable(const efi_char16_t* name,
                              const efi_guid_t* vendor, u32 attributes,
                              u64 data_size, const void* data);

// The text console. Without ConOut (or ConIn) nothing is called and the
// result is EFI_UNSUPPORTED.
efi_status_t efi_con_out_output_string(const efi_char16_t* text);
efi_status_t efi_con_in_read_key_stroke(efi_input_key_t* key);
// ConIn's WaitForKey event, or null without ConIn.
efi_event_t efi_con_in_wait_for_key();
