// The boot services table (UEFI 2.10, section 4.4 and chapter 7), with the
// signatures of the services the stub calls.
#pragma once

#include "efi/device_path.h"
#include "efi/efi_types.h"
#include "efi/memory_map.h"

// Lays the firmware's boot services table over memory for either pointer width, so the stub can
// name a service and call it with typed parameters. An efi_sig signature says what a service
// takes; efi_fn turns it into an ms_abi pointer for efi_w64 in a 64-bit program, or a bare 32-bit
// address for efi_w32. Some calls depend on others: ExitBootServices wants the key GetMemoryMap
// handed out, and pages and pool memory go back through the matching Free service. Once
// ExitBootServices succeeds, these services may no longer be called.
inline constexpr u64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ull;

// CreateEvent types and timer kinds.
inline constexpr u32 EVT_TIMER = 0x80000000u;
// The notify kinds are separate bits that can be combined with EVT_TIMER in CreateEvent's type; a
// timer that is only waited on needs neither.
inline constexpr u32 EVT_NOTIFY_WAIT = 0x00000100u;
inline constexpr u32 EVT_NOTIFY_SIGNAL = 0x00000200u;
inline constexpr u32 TPL_APPLICATION = 4;
// The kind decides how SetTimer reads trigger_time, counted in 100 ns units: with 10000000,
// TimerRelative fires once after a second and TimerPeriodic fires every second.
enum efi_timer_delay : u32 {
  TimerCancel = 0,
  TimerPeriodic = 1,
  TimerRelative = 2,
};

// LocateHandleBuffer search types.
enum efi_locate_search_type : u32 {
  AllHandles = 0,
  ByRegisterNotify = 1,
  // Selects handles by the protocol argument and ignores search_key, which ByRegisterNotify needs
  // instead.
  ByProtocol = 2,
};

namespace efi_sig {
using AllocatePages = efi_status_t(u32 type, u32 memory_type, efi_uintn pages,
                                   efi_physical_addr_t* memory);
using FreePages = efi_status_t(efi_physical_addr_t memory, efi_uintn pages);
using GetMemoryMap = efi_status_t(efi_uintn* memory_map_size,
                                  efi_memory_desc_t* memory_map,
                                  efi_uintn* map_key,
                                  efi_uintn* descriptor_size,
                                  u32* descriptor_version);
using AllocatePool = efi_status_t(u32 pool_type, efi_uintn size, void** buffer);
using FreePool = efi_status_t(void* buffer);
using CreateEvent = efi_status_t(u32 type, u32 notify_tpl, void* notify,
                                 void* notify_context, efi_event_t* event);
using SetTimer = efi_status_t(efi_event_t event, u32 type, u64 trigger_time);
using WaitForEvent = efi_status_t(efi_uintn number_of_events,
                                  efi_event_array* events, efi_uintn* index);
using CloseEvent = efi_status_t(efi_event_t event);
using HandleProtocol = efi_status_t(efi_handle_t handle,
                                    const efi_guid_t* protocol,
                                    void** interface);
using LocateDevicePath = efi_status_t(const efi_guid_t* protocol,
                                      efi_device_path_t** device_path,
                                      efi_handle_t* device);
using InstallConfigurationTable = efi_status_t(const efi_guid_t* guid,
                                               void* table);
using Exit = efi_status_t(efi_handle_t image, efi_status_arg exit_status,
                          efi_uintn exit_data_size, efi_char16_t* exit_data);
using ExitBootServices = efi_status_t(efi_handle_t image, efi_uintn map_key);
using Stall = efi_status_t(efi_uintn microseconds);
using DisconnectController = efi_status_t(efi_handle_t controller,
                                          efi_handle_t driver_image,
                                          efi_handle_t child);
using LocateHandleBuffer = efi_status_t(u32 search_type,
                                        const efi_guid_t* protocol,
                                        void* search_key, efi_uintn* no_handles,
                                        efi_handle_t** buffer);
using LocateProtocol = efi_status_t(const efi_guid_t* protocol,
                                    void* registration, void** interface);
}  // namespace efi_sig

// A slot's position is the contract with the firmware, so services the stub never calls keep their
// place as efi_unused_sig. To start using one, give it a real signature and leave the order alone.
template <class W>
struct efi_boot_services {
  efi_table_header_t hdr;
  efi_fn<W, efi_unused_sig> RaiseTPL;
  efi_fn<W, efi_unused_sig> RestoreTPL;
  efi_fn<W, efi_sig::AllocatePages> AllocatePages;
  efi_fn<W, efi_sig::FreePages> FreePages;
  // memory_map_size goes in as the buffer's size and comes back as the size used or, with
  // EFI_BUFFER_TOO_SMALL, the size needed. Allocating the buffer can itself add descriptors, so
  // leave spare room. Step through the map by the returned descriptor_size, which may be larger
  // than the struct.
  efi_fn<W, efi_sig::GetMemoryMap> GetMemoryMap;
  efi_fn<W, efi_sig::AllocatePool> AllocatePool;
  efi_fn<W, efi_sig::FreePool> FreePool;
  efi_fn<W, efi_sig::CreateEvent> CreateEvent;
  efi_fn<W, efi_sig::SetTimer> SetTimer;
  efi_fn<W, efi_sig::WaitForEvent> WaitForEvent;
  efi_fn<W, efi_unused_sig> SignalEvent;
  efi_fn<W, efi_sig::CloseEvent> CloseEvent;
  efi_fn<W, efi_unused_sig> CheckEvent;
  efi_fn<W, efi_unused_sig> InstallProtocolInterface;
  efi_fn<W, efi_unused_sig> ReinstallProtocolInterface;
  efi_fn<W, efi_unused_sig> UninstallProtocolInterface;
  efi_fn<W, efi_sig::HandleProtocol> HandleProtocol;
  // A data pointer, not a service, but it takes one slot: dropping it would shift every later
  // member by 8 or 4 bytes.
  efi_ptr<W, void> Reserved;
  efi_fn<W, efi_unused_sig> RegisterProtocolNotify;
  efi_fn<W, efi_unused_sig> LocateHandle;
  // Moves *device_path on to the part that did not match, so pass a copy of the pointer if the
  // start is still needed.
  efi_fn<W, efi_sig::LocateDevicePath> LocateDevicePath;
  // The firmware keeps the table pointer rather than a copy, so the memory must outlive the call;
  // a null table removes the GUID's entry.
  efi_fn<W, efi_sig::InstallConfigurationTable> InstallConfigurationTable;
  efi_fn<W, efi_unused_sig> LoadImage;
  efi_fn<W, efi_unused_sig> StartImage;
  efi_fn<W, efi_sig::Exit> Exit;
  efi_fn<W, efi_unused_sig> UnloadImage;
  // An allocation or free after GetMemoryMap can make map_key stale; the call then fails with
  // EFI_INVALID_PARAMETER and the map must be fetched again before retrying.
  efi_fn<W, efi_sig::ExitBootServices> ExitBootServices;
  efi_fn<W, efi_unused_sig> GetNextMonotonicCount;
  efi_fn<W, efi_sig::Stall> Stall;
  efi_fn<W, efi_unused_sig> SetWatchdogTimer;
  efi_fn<W, efi_unused_sig> ConnectController;
  efi_fn<W, efi_sig::DisconnectController> DisconnectController;
  efi_fn<W, efi_unused_sig> OpenProtocol;
  efi_fn<W, efi_unused_sig> CloseProtocol;
  efi_fn<W, efi_unused_sig> OpenProtocolInformation;
  efi_fn<W, efi_unused_sig> ProtocolsPerHandle;
  // The firmware allocates the handle array from pool, and the caller releases it with FreePool.
  efi_fn<W, efi_sig::LocateHandleBuffer> LocateHandleBuffer;
  efi_fn<W, efi_sig::LocateProtocol> LocateProtocol;
  efi_fn<W, efi_unused_sig> InstallMultipleProtocolInterfaces;
  efi_fn<W, efi_unused_sig> UninstallMultipleProtocolInterfaces;
  efi_fn<W, efi_unused_sig> CalculateCrc32;
  efi_fn<W, efi_unused_sig> CopyMem;
  efi_fn<W, efi_unused_sig> SetMem;
  efi_fn<W, efi_unused_sig> CreateEventEx;
};

#define EFI_BS_OFFSET(w, member) \
  __builtin_offsetof(efi_boot_services<w>, member)
// Offsets are the 24-byte header plus slot index times slot width: AllocatePages has index 2,
// giving 24 + 2 * 8 = 0x28 here and 24 + 2 * 4 = 0x20 below.
static_assert(EFI_BS_OFFSET(efi_w64, AllocatePages) == 0x28);
static_assert(EFI_BS_OFFSET(efi_w32, AllocatePages) == 0x20);
static_assert(EFI_BS_OFFSET(efi_w64, GetMemoryMap) == 0x38);
static_assert(EFI_BS_OFFSET(efi_w32, GetMemoryMap) == 0x28);
static_assert(EFI_BS_OFFSET(efi_w64, HandleProtocol) == 0x98);
static_assert(EFI_BS_OFFSET(efi_w32, HandleProtocol) == 0x58);
static_assert(EFI_BS_OFFSET(efi_w64, InstallConfigurationTable) == 0xc0);
static_assert(EFI_BS_OFFSET(efi_w32, InstallConfigurationTable) == 0x6c);
static_assert(EFI_BS_OFFSET(efi_w64, Exit) == 0xd8);
static_assert(EFI_BS_OFFSET(efi_w32, Exit) == 0x78);
static_assert(EFI_BS_OFFSET(efi_w64, ExitBootServices) == 0xe8);
static_assert(EFI_BS_OFFSET(efi_w32, ExitBootServices) == 0x80);
static_assert(EFI_BS_OFFSET(efi_w64, Stall) == 0xf8);
static_assert(EFI_BS_OFFSET(efi_w32, Stall) == 0x88);
static_assert(EFI_BS_OFFSET(efi_w64, DisconnectController) == 0x110);
static_assert(EFI_BS_OFFSET(efi_w32, DisconnectController) == 0x94);
static_assert(EFI_BS_OFFSET(efi_w64, LocateHandleBuffer) == 0x138);
static_assert(EFI_BS_OFFSET(efi_w32, LocateHandleBuffer) == 0xa8);
static_assert(EFI_BS_OFFSET(efi_w64, LocateProtocol) == 0x140);
static_assert(EFI_BS_OFFSET(efi_w32, LocateProtocol) == 0xac);
// The sizes also catch a slot added or lost after LocateProtocol: 24 + 44 * 8 = 0x178 and 24 + 44
// * 4 = 0xc8.
static_assert(sizeof(efi_boot_services<efi_w64>) == 0x178);
static_assert(sizeof(efi_boot_services<efi_w32>) == 0xc8);
#undef EFI_BS_OFFSET
