/*
 * Gives the stub one function per firmware service, whatever the firmware's width. Each wrapper
 * lets efi_width_dispatch pick the table layout, finds the slot through firmware_systab and leaves
 * the direct call or the thunk to efi_call. Results mostly land in locals first and are copied to
 * the caller once the status allows it. Both firmware_systab and firmware_is_64bit must be set
 * before use; only the console output wrapper tests the table pointer for null. The protocol
 * lookups also turn a successful answer with a null interface into a failure.
 */
#include "firmware_services.h"

#include "firmware_call.h"

// Copies the few fields callers need into a view of fixed layout, so they need not know the
// table's width. The pointers still refer to the firmware's own data.
efi_system_view efi_system_info() {
  return efi_width_dispatch([](auto w) {
    using W = decltype(w);
    const auto* st = efi_systab<W>();
    return efi_system_view{st->hdr.revision, efi_get(st->FirmwareVendor),
                           efi_get(st->ConIn), efi_get(st->ConOut),
                           static_cast<u64>(st->NumberOfTableEntries)};
  });
}

// Indexing happens on the typed table, so the step from entry to entry follows the firmware's
// layout. The index is not checked here: the caller keeps it below table_count. The returned GUID
// pointer points into the firmware's table.
efi_config_entry efi_config_table_at(u64 index) {
  return efi_width_dispatch([&](auto w) {
    using W = decltype(w);
    const auto& entry = efi_get(efi_systab<W>()->ConfigurationTable)[index];
    return efi_config_entry{&entry.vendor_guid,
                            hw::phys_addr(efi_get(entry.vendor_table))};
  });
}

efi_status_t efi_allocate_pages(u32 allocate_type, u32 memory_type, u64 pages,
                                u64* address) {
  // The address is input as well as output, since some allocation types read a wanted address or
  // an upper limit from it. Working on a copy keeps the caller's value intact when the call fails,
  // so it can be used for another try.
  u64 start = *address;
  const efi_status_t status = efi_width_dispatch([&](auto w) {
    using W = decltype(w);
    return efi_call(efi_boot<W>()->AllocatePages, allocate_type, memory_type,
                    pages, &start);
  });
  if (status == EFI_SUCCESS) *address = start;
  return status;
}

// On 32-bit firmware the address takes two argument places and the page count one: 0x12345000 with
// 2 pages is passed as 0x12345000, 0, 2.
efi_status_t efi_free_pages(u64 address, u64 pages) {
  return efi_width_dispatch([&](auto w) {
    using W = decltype(w);
    return efi_call(efi_boot<W>()->FreePages, address, pages);
  });
}

// The caller passes the buffer's size in *map_size and gets the size used or needed back. Asking
// with too small a buffer is therefore the way to learn how much to allocate.
efi_status_t efi_get_memory_map(u64* map_size, efi_memory_desc_t* map,
                                u64* map_key, u64* descriptor_size,
                                u32* descriptor_version) {
  u64 size = *map_size, key = 0, desc_size = 0;
  u32 version = 0;
  const efi_status_t status = efi_width_dispatch([&](auto w) {
    using W = decltype(w);
    return efi_call(efi_boot<W>()->GetMemoryMap, &size, map, &key, &desc_size,
                    &version);
  });
  // Both sizes are handed out on EFI_BUFFER_TOO_SMALL too, because the caller needs them to size
  // the next buffer. After any other failure they keep their old values.
  if (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL) {
    *map_size = size;
    *descriptor_size = desc_size;
  }
  // The key and version belong to a map that was really delivered, so a call that only reports the
  // needed size leaves them alone.
  if (status == EFI_SUCCESS) {
    *map_key = key;
    *descriptor_version = version;
  }
  return status;
}

efi_status_t efi_allocate_pool(u32 memory_type, u64 size, void** buffer) {
  // Starting from null defines all eight bytes even though 32-bit firmware fills in just the lower
  // four.
  void* result = nullptr;
  const efi_status_t status = efi_width_dispatch([&](auto w) {
    using W = decltype(w);
    return efi_call(efi_boot<W>()->AllocatePool, memory_type, size, &result);
  });
  if (status == EFI_SUCCESS) *buffer = result;
  return status;
}

efi_status_t efi_free_pool(void* buffer) {
  return efi_width_dispatch([&](auto w) {
    using W = decltype(w);
    return efi_call(efi_boot<W>()->FreePool, buffer);
  });
}

efi_status_t efi_create_event(u32 type, u32 notify_tpl, void* notify,
                              void* context, efi_event_t* event) {
  efi_event_t result = nullptr;
  const efi_status_t status = efi_width_dispatch([&](auto w) {
    using W = decltype(w);
    return efi_call(efi_boot<W>()->CreateEvent, type, notify_tpl, notify,
                    context, &result);
  });
  if (status == EFI_SUCCESS) *event = result;
  return status;
}

// The trigger time is 64 bits wide on either firmware, so the thunk gets it as two halves:
// 0x100000005 goes as 5, then 1.
efi_status_t efi_set_timer(efi_event_t event, u32 type, u64 trigger_100ns) {
  return efi_width_dispatch([&](auto w) {
    using W = decltype(w);
    return efi_call(efi_boot<W>()->SetTimer, event, type, trigger_100ns);
  });
}

efi_status_t efi_wait_for_event(u64 count, const efi_event_t* events,
                                u64* index) {
  // The upper bound protects the fixed array below, which has room for EFI_WAIT_MAX_EVENTS
  // entries; it is applied on 64-bit firmware as well, so both widths behave alike.
  if (count == 0 || count > EFI_WAIT_MAX_EVENTS) return EFI_INVALID_PARAMETER;
  u64 which = 0;
  const efi_status_t status = efi_width_dispatch([&](auto w) {
    using W = decltype(w);
    if constexpr (W::is64) {
      return efi_call(efi_boot<W>()->WaitForEvent, count,
                      const_cast<efi_event_t*>(events), &which);
    } else {
      // 32-bit firmware reads an array of 4-byte events.
      u32 narrow[EFI_WAIT_MAX_EVENTS];
      // The stub holds events as 8-byte pointers. Passed as they are, the firmware would take the
      // zero upper half of the first event for the second one.
      for (u64 i = 0; i < count; ++i) narrow[i] = efi_low32(events[i]);
      return efi_call(efi_boot<W>()->WaitForEvent, count,
                      static_cast<const void*>(narrow), &which);
    }
  });
  // The index refers to the caller's array too, since narrowing keeps the order.
  if (status == EFI_SUCCESS) *index = which;
  return status;
}

efi_status_t efi_close_event(efi_event_t event) {
  return efi_width_dispatch([&](auto w) {
    using W = decltype(w);
    return efi_call(efi_boot<W>()->CloseEvent, event);
  });
}

namespace {

// HandleProtocol as the firmware answers it: success may come with a null
// interface (a marker protocol, or a provider that installed none).
efi_status_t handle_protocol_call(efi_handle_t handle, const efi_guid_t* guid,
                                  void** interface) {
  void* result = nullptr;
  const efi_status_t status = efi_width_dispatch([&](auto w) {
    using W = decltype(w);
    return efi_call(efi_boot<W>()->HandleProtocol, handle, guid, &result);
  });
  if (status == EFI_SUCCESS) *interface = result;
  return status;
}

}  // namespace

efi_status_t efi_handle_protocol(efi_handle_t handle, const efi_guid_t* guid,
                                 void** interface) {
  void* result = nullptr;
  // The raw call writes to a local, so a success with a null interface can be turned into a
  // failure before the caller's pointer is touched.
  const efi_status_t status = handle_protocol_call(handle, guid, &result);
  if (status != EFI_SUCCESS) return status;
  // What HandleProtocol answers for a handle without the protocol.
  if (!result) return EFI_UNSUPPORTED;
  *interface = result;
  return EFI_SUCCESS;
}

// Uses the raw call and drops the interface: efi_handle_protocol would report a marker protocol
// with a null interface as missing.
bool efi_handle_has_protocol(efi_handle_t handle, const efi_guid_t* guid) {
  void* result = nullptr;
  return handle_protocol_call(handle, guid, &result) == EFI_SUCCESS;
}

// Treats a null interface as efi_handle_protocol does, but answers EFI_NOT_FOUND, the status this
// service uses for a missing protocol.
efi_status_t efi_locate_protocol(const efi_guid_t* guid, void* registration,
                                 void** interface) {
  void* result = nullptr;
  const efi_status_t status = efi_width_dispatch([&](auto w) {
    using W = decltype(w);
    return efi_call(efi_boot<W>()->LocateProtocol, guid, registration, &result);
  });
  if (status != EFI_SUCCESS) return status;
  // What LocateProtocol answers when no handle has the protocol.
  if (!result) return EFI_NOT_FOUND;
  *interface = result;
  return EFI_SUCCESS;
}

// The element size follows the firmware: index 3 lies at byte 24 on 64-bit firmware and at byte 12
// on 32-bit firmware. The index is not checked against count.
efi_handle_t efi_handle_list::at(u64 index) const {
  if (firmware_is_64bit) return static_cast<efi_handle_t*>(buffer)[index];
  return hw::phys<void>(static_cast<const u32*>(buffer)[index]);
}

efi_status_t efi_locate_handle_buffer(u32 search_type, const efi_guid_t* guid,
                                      void* search_key, efi_handle_list* out) {
  u64 count = 0;
  efi_handle_t* buffer = nullptr;
  const efi_status_t status = efi_width_dispatch([&](auto w) {
    using W = decltype(w);
    return efi_call(efi_boot<W>()->LocateHandleBuffer, search_type, guid,
                    search_key, &count, &buffer);
  });
  // The buffer is stored whatever the status, so the caller can free it, while a failure sets the
  // count to 0 and a loop over the list then does nothing.
  out->buffer = buffer;
  out->count = status == EFI_SUCCESS ? count : 0;
  return status;
}

efi_status_t efi_locate_device_path(const efi_guid_t* guid,
                                    efi_device_path_t** path,
                                    efi_handle_t* device) {
  // The firmware advances the path it is given, so it works on a copy and the caller's path moves
  // only on success.
  efi_device_path_t* rest = *path;
  efi_handle_t found = nullptr;
  const efi_status_t status = efi_width_dispatch([&](auto w) {
    using W = decltype(w);
    return efi_call(efi_boot<W>()->LocateDevicePath, guid, &rest, &found);
  });
  if (status == EFI_SUCCESS) {
    *path = rest;
    *device = found;
  }
  return status;
}

efi_status_t efi_locate_device_interface(const efi_guid_t* guid,
                                         efi_device_path_t** path,
                                         void** interface) {
  // A second copy of the path is needed here because the device search may succeed and the
  // interface lookup still fail; *path must then stay where it was.
  efi_device_path_t* rest = *path;
  efi_handle_t device = nullptr;
  efi_status_t status = efi_locate_device_path(guid, &rest, &device);
  if (status != EFI_SUCCESS) return status;
  void* result = nullptr;
  // The raw call keeps a null interface apart from a real failure, so that case can be answered
  // with EFI_NOT_FOUND instead of EFI_UNSUPPORTED.
  status = handle_protocol_call(device, guid, &result);
  if (status != EFI_SUCCESS) return status;
  // A device whose protocol has no interface is no such device.
  if (!result) return EFI_NOT_FOUND;
  *path = rest;
  *interface = result;
  return EFI_SUCCESS;
}

efi_status_t efi_install_configuration_table(const efi_guid_t* guid,
                                             void* table) {
  return efi_width_dispatch([&](auto w) {
    using W = decltype(w);
    return efi_call(efi_boot<W>()->InstallConfigurationTable, guid, table);
  });
}

efi_status_t efi_disconnect_controller(efi_handle_t controller,
                                       efi_handle_t driver,
                                       efi_handle_t child) {
  return efi_width_dispatch([&](auto w) {
    using W = decltype(w);
    return efi_call(efi_boot<W>()->DisconnectController, controller, driver,
                    child);
  });
}

efi_status_t efi_stall(u64 microseconds) {
  return efi_width_dispatch([&](auto w) {
    using W = decltype(w);
    return efi_call(efi_boot<W>()->Stall, microseconds);
  });
}

// The key must come from the current memory map; a change to the map in between makes the firmware
// refuse it. Setting boot_services_exit_called is left to the caller.
efi_status_t efi_exit_boot_services(efi_handle_t image, u64 map_key) {
  return efi_width_dispatch([&](auto w) {
    using W = decltype(w);
    return efi_call(efi_boot<W>()->ExitBootServices, image, map_key);
  });
}

// Narrowing keeps the error bit: EFI_NOT_FOUND, 0x800000000000000E, reaches 32-bit firmware as
// 0x8000000E.
efi_status_t efi_exit(efi_handle_t image, efi_status_t status,
                      u64 exit_data_size, efi_char16_t* exit_data) {
  return efi_width_dispatch([&](auto w) {
    using W = decltype(w);
    return efi_call(efi_boot<W>()->Exit, image, status, exit_data_size,
                    exit_data);
  });
}

efi_status_t efi_get_variable(const efi_char16_t* name,
                              const efi_guid_t* vendor, u32* attributes,
                              u64* data_size, void* data) {
  u32 attrs = 0;
  u64 size = *data_size;
  const efi_status_t status = efi_width_dispatch([&](auto w) {
    using W = decltype(w);
    // Attributes are optional: a null from the caller is passed on as null, and the local is then
    // neither filled nor copied.
    return efi_call(efi_runtime<W>()->GetVariable, name, vendor,
                    attributes ? &attrs : nullptr, &size, data);
  });
  // The needed size is also reported when the buffer was too small, so the caller can allocate and
  // ask again.
  if (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL)
    *data_size = size;
  if (status == EFI_SUCCESS && attributes) *attributes = attrs;
  return status;
}

efi_status_t efi_set_variable(const efi_char16_t* name,
                              const efi_guid_t* vendor, u32 attributes,
                              u64 data_size, const void* data) {
  return efi_width_dispatch([&](auto w) {
    using W = decltype(w);
    return efi_call(efi_runtime<W>()->SetVariable, name, vendor, attributes,
                    data_size, data);
  });
}

efi_status_t efi_con_out_output_string(const efi_char16_t* text) {
  // Text may be printed before the system table is stored; without this test the table would be
  // read through null.
  if (!firmware_systab) return EFI_UNSUPPORTED;
  return efi_width_dispatch([&](auto w) {
    using W = decltype(w);
    auto* out = efi_get(efi_systab<W>()->ConOut);
    if (!out) return EFI_UNSUPPORTED;
    // Protocol functions take their own interface as first argument, hence the cast of the same
    // pointer that supplied the slot.
    return efi_call(out->OutputString, static_cast<void*>(out), text);
  });
}

// Without a waiting key the firmware answers with an error, and *key keeps its old content.
efi_status_t efi_con_in_read_key_stroke(efi_input_key_t* key) {
  efi_input_key_t result = {};
  const efi_status_t status = efi_width_dispatch([&](auto w) {
    using W = decltype(w);
    auto* in = efi_get(efi_systab<W>()->ConIn);
    if (!in) return EFI_UNSUPPORTED;
    return efi_call(in->ReadKeyStroke, static_cast<void*>(in), &result);
  });
  if (status == EFI_SUCCESS) *key = result;
  return status;
}

// Unlike the output wrapper this reads the system table without a null test, so the table must
// already be stored.
efi_event_t efi_con_in_wait_for_key() {
  return efi_width_dispatch([](auto w) -> efi_event_t {
    using W = decltype(w);
    auto* in = efi_get(efi_systab<W>()->ConIn);
    return in ? efi_get(in->WaitForKey) : nullptr;
  });
}
