// The firmware-call layer under the fake firmware of both widths: argument
// places, 64-bit values split in two, statuses widened and narrowed,
// out-parameters with cleared upper halves, 4-byte arrays on 32-bit
// firmware, and nothing used from a failed call.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "efi/dxe_services.h"
#include "efi/file_system.h"
#include "efi/load_file.h"
#include "efi/measurement.h"
#include "efi/memory_attribute.h"
#include "efi/pci_io.h"
#include "efi/rng.h"
#include "efi/vendor_protocols.h"
#include "firmware_call.h"
#include "firmware_services.h"
#include "firmware_test.h"
#include "protocol_calls.h"

namespace {

using uefi_fake::Firmware;
using uefi_fake::FirmwareTest;

constexpr efi_guid_t TEST_GUID = {
    0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};

// The lower 32 bits of an address, which is what one 4-byte argument place holds on 32-bit
// firmware. full() gives the whole address, as a handler receives it.
u32 low(const void* p) {
  return static_cast<u32>(reinterpret_cast<uintptr_t>(p));
}
u64 full(const void* p) { return reinterpret_cast<uintptr_t>(p); }

TEST(StatusConversion, WidenAndNarrow) {
  struct Case {
    u32 narrow;
    efi_status_t wide;
  };
  const Case cases[] = {
      {0, EFI_SUCCESS},
      {1, 1},  // a warning stays as it is
      {0x80000002u, 0x8000000000000002ull},
      {0x80000005u, 0x8000000000000005ull},
      {0x8000001au, EFI_SECURITY_VIOLATION},
  };
  // Each row is checked in both directions, so it must survive the round trip: 0x80000005 widens
  // to 0x8000000000000005, the error bit moving from 31 to 63, and narrows back. Values that lose
  // or mix bits belong below the loop.
  for (const Case& c : cases) {
    EXPECT_EQ(efi_widen_status(c.narrow), c.wide);
    EXPECT_EQ(efi_narrow_status(c.wide), c.narrow);
  }
  // Bits 31 to 62 of a wide status are dropped by widening, ORed in by
  // narrowing.
  EXPECT_EQ(efi_widen_status(0xc0000001u), 0x8000000040000001ull);
  // The upper half, 1, is ORed with the lower half, 2, which gives 3. The same step brings the
  // error bit of a real status from bit 63 down to bit 31.
  EXPECT_EQ(efi_narrow_status(0x0000000100000002ull), 0x00000003u);
}

class CallLayerTest : public FirmwareTest {};

TEST_P(CallLayerTest, StatusesReachTheStubWidened) {
  for (efi_status_t status :
       {EFI_SUCCESS, efi_status_t{1}, EFI_INVALID_PARAMETER,
        EFI_BUFFER_TOO_SMALL, EFI_SECURITY_VIOLATION}) {
    // The handler returns the 64-bit form at both widths. On 32-bit firmware the status is
    // narrowed on its way out and widened again by the stub's side, so comparing with the same
    // value covers both steps.
    fw().services.Stall = [&](u64) { return status; };
    EXPECT_EQ(efi_stall(10), status);
  }
}

// Each case makes one call whose handler records the arguments it received.
struct PlacesCase {
  // Also compared in the loop below: the rows named GetVariable and File.Open have one argument
  // masked, so renaming them brings an unpredictable pointer back into the comparison.
  const char* name;
  std::function<void()> call;
  std::vector<u64> received;  // as the handler saw them
  // A list may be shorter than eight: the loop fills it up with zeros, so unused places are
  // expected to hold 0.
  std::vector<u32> places;    // on 32-bit firmware, all eight
};

TEST_P(CallLayerTest, ArgumentsAndTheirPlaces) {
  std::vector<u64> got;
  auto& fw = this->fw();
  fw.services.FreePages = [&](u64 a, u64 n) {
    got = {a, n};
    return EFI_SUCCESS;
  };
  fw.services.SetTimer = [&](efi_event_t e, u32 t, u64 v) {
    got = {full(e), t, v};
    return EFI_SUCCESS;
  };
  // Replaces the fake's own Exit, which throws ImageExit. This one returns, so the loop can carry
  // on with the cases after it.
  fw.services.Exit = [&](efi_handle_t h, efi_status_t s, u64 n,
                         efi_char16_t* d) {
    got = {full(h), s, n, full(d)};
    return EFI_SUCCESS;
  };
  fw.services.GetVariable = [&](const efi_char16_t* n, const efi_guid_t* g,
                                u32* a, u64* s, void* d) {
    got = {full(n), full(g), full(a), full(s), full(d)};
    return EFI_SUCCESS;
  };
  // The generic lambda gets the protocol structure in the layout of the firmware under test, and
  // bind puts the handler into one of its members. The handler is written once, with 64-bit
  // parameters, for both widths.
  void* memattr =
      fw.make_interface<efi_memory_attribute_protocol>([&](auto* p) {
        fw.bind(p->SetMemoryAttributes, "SetMemoryAttributes",
                [&](void* self, u64 b, u64 l, u64 a) {
                  got = {full(self), b, l, a};
                  return EFI_SUCCESS;
                });
      });
  void* tcg2 = fw.make_interface<efi_tcg2_protocol>([&](auto* p) {
    fw.bind(p->HashLogExtendEvent, "HashLogExtendEvent",
            [&](void* self, u64 f, u64 d, u64 l, void* e) {
              got = {full(self), f, d, l, full(e)};
              return EFI_SUCCESS;
            });
  });
  void* file = fw.make_interface<efi_file_protocol>([&](auto* p) {
    fw.bind(p->Open, "Open",
            [&](void* self, void** out, const efi_char16_t* n, u64 m, u64 a) {
              got = {full(self), full(out), full(n), m, a};
              return EFI_SUCCESS;
            });
  });
  void* pci = fw.make_interface<efi_pci_io_protocol>([&](auto* p) {
    fw.bind(p->Pci.Read, "Pci.Read",
            [&](void* self, u32 w, u32 o, u64 c, void* b) {
              got = {full(self), w, o, c, full(b)};
              return EFI_SUCCESS;
            });
  });
  void* dxe = fw.make_interface<efi_dxe_services_table>([&](auto* p) {
    // Unlike the protocol members above, this service has no self argument: the table tells the
    // wrapper which function to call and is not passed on, so the places start with the base
    // address.
    fw.bind(p->SetMemorySpaceAttributes, "SetMemorySpaceAttributes",
            [&](u64 b, u64 l, u64 a) {
              got = {b, l, a};
              return EFI_SUCCESS;
            });
  });

  efi_event_t timer = nullptr;
  // A real event supplies a non-null handle for the SetTimer and Exit rows. SetTimer is replaced
  // above, so the timer is not armed, but it still has to be closed at the end or the leak ledger
  // fails the test.
  ASSERT_EQ(efi_create_event(EVT_TIMER, 0, nullptr, nullptr, &timer),
            EFI_SUCCESS);
  u64 size = 8;
  u8 data[8];
  void* opened = nullptr;
  u16 config = 0;
  const efi_char16_t* name = fw.firmware_string(u"RandomSeed");
  // EFI_MEMORY_RUNTIME is bit 63 and EFI_MEMORY_RO is 0x20000, so the value has bits in both
  // halves: 32-bit firmware must see 0x20000 followed by 0x80000000.
  const u64 attributes = EFI_MEMORY_RUNTIME | EFI_MEMORY_RO;

  // In the places column a 64-bit value takes two places, low half first: the address
  // 0x123456789000 becomes 0x56789000 and 0x1234. Pointers and UINTN values, such as the page
  // count 3, take one. A value given the wrong number of places would shift everything after it.
  const PlacesCase cases[] = {
      {"FreePages",
       [&] { efi_free_pages(0x123456789000ull, 3); },
       {0x123456789000ull, 3},
       {0x56789000u, 0x1234u, 3}},
      {"SetTimer",
       [&] { efi_set_timer(timer, TimerRelative, 0x100000002ull); },
       {full(timer), TimerRelative, 0x100000002ull},
       {low(timer), TimerRelative, 2, 1}},
      {"Exit narrows the status",
       [&] { efi_exit(timer, EFI_UNSUPPORTED, 0, nullptr); },
       {full(timer), EFI_UNSUPPORTED, 0, 0},
       {low(timer), 0x80000003u, 0, 0}},
      {"GetVariable",
       [&] { efi_get_variable(name, &TEST_GUID, nullptr, &size, data); },
       {full(name), full(&TEST_GUID), 0, 0 /* the layer's own copy */,
        full(data)},
       {low(name), low(&TEST_GUID), 0, 0, low(data)}},
      {"SetMemoryAttributes",
       [&] { efi_memattr_set(memattr, 0x100000000ull, 0x200000, attributes); },
       {full(memattr), 0x100000000ull, 0x200000, attributes},
       {low(memattr), 0, 1, 0x200000, 0, 0x20000, 0x80000000u}},
      {"HashLogExtendEvent fills all eight places",
       [&] {
         // One self pointer, three split 64-bit values and one event pointer add up to eight: 1 +
         // 3 * 2 + 1. The data address 0x200001000 arrives as 0x1000 and then 2.
         efi_tcg2_hash_log_extend_event(tcg2, 0x100000000ull, 0x200001000ull,
                                        0x3000, data);
       },
       {full(tcg2), 0x100000000ull, 0x200001000ull, 0x3000, full(data)},
       {low(tcg2), 0, 1, 0x1000, 2, 0x3000, 0, low(data)}},
      {"File.Open",
       [&] { efi_file_open(file, &opened, name, EFI_FILE_MODE_READ, 0); },
       {full(file), 0, full(name), EFI_FILE_MODE_READ, 0},
       {low(file), 0, low(name), 1, 0, 0, 0}},
      {"Pci.Read",
       [&] {
         efi_pci_io_config_read(pci, EfiPciIoWidthUint16, 0x0a, 1, &config);
       },
       {full(pci), EfiPciIoWidthUint16, 0x0a, 1, full(&config)},
       {low(pci), 1, 0x0a, 1, low(&config)}},
      {"SetMemorySpaceAttributes",
       [&] {
         efi_dxe_set_memory_space_attributes(dxe, 0x100000000ull, 0x1000, 8);
       },
       {0x100000000ull, 0x1000, 8},
       {0, 1, 0x1000, 0, 8, 0}},
  };
  for (const PlacesCase& c : cases) {
    // Without this, a call that did not reach its handler would be compared with the arguments of
    // the case before it.
    got.clear();
    c.call();
    // Pointers to the layer's own out-variables are not predictable.
    std::vector<u64> received = got;
    if (std::string(c.name) == "GetVariable") received[3] = 0;
    if (std::string(c.name) == "File.Open") received[1] = 0;
    EXPECT_EQ(received, c.received) << c.name;
    if (!is64()) {
      // back() is the record of the latest firmware call, so no other call may come between
      // c.call() and this line.
      std::vector<u32> places(fw.raw_calls32().back().args,
                              fw.raw_calls32().back().args + 8);
      std::vector<u32> want = c.places;
      want.resize(8, 0);
      if (std::string(c.name) == "GetVariable") places[3] = 0;
      if (std::string(c.name) == "File.Open") places[1] = 0;
      EXPECT_EQ(places, want) << c.name;
    }
  }
  efi_close_event(timer);
}

// On 32-bit firmware the firmware writes only the low four bytes of a
// pointer-width or UINTN out-parameter: efi_call clears the upper half.
TEST_P(CallLayerTest, OutParametersHaveTheirUpperHalvesCleared) {
  efi_handle_t handle = fw().new_handle();
  void* interface = fw().firmware_alloc(16);
  fw().install(handle, TEST_GUID, interface);

  // The services table has a type for each width, so the body is a generic lambda that gets the
  // width as a tag. efi_call is used directly because wrappers such as efi_get_variable pass
  // variables of their own, which would hide whether the caller's upper half was cleared.
  efi_width_dispatch([&](auto w) {
    using W = decltype(w);
    // The lower half is zero and the upper half is filled. If 32-bit firmware stored 0x10001000,
    // say, and nothing cleared the rest, the pointer would read 0xdeadbeef10001000.
    void* found = reinterpret_cast<void*>(0xdeadbeef00000000ull);
    EXPECT_EQ(
        efi_call(efi_boot<W>()->HandleProtocol, handle, &TEST_GUID, &found),
        EFI_SUCCESS);
    EXPECT_EQ(found, interface);

    // In and out: 32-bit firmware reads the cleared value (0, too small).
    u64 size = W::is64 ? 0 : 0xffffffff00000000ull;
    u64 key = 0xdeadbeef00000000ull, descriptor_size = 0xdeadbeef00000000ull;
    u32 version = 0;
    EXPECT_EQ(efi_call(efi_boot<W>()->GetMemoryMap, &size, nullptr, &key,
                       &descriptor_size, &version),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, fw().memory_map().size() * 48);
    EXPECT_EQ(descriptor_size, 48u);

    efi_handle_t* list = reinterpret_cast<efi_handle_t*>(0xdeadbeef00000000ull);
    u64 count = 0xdeadbeef00000000ull;
    EXPECT_EQ(efi_call(efi_boot<W>()->LocateHandleBuffer, ByProtocol,
                       &TEST_GUID, nullptr, &count, &list),
              EFI_SUCCESS);
    EXPECT_EQ(count, 1u);
    ASSERT_NE(fw().allocation_at(full(list)), nullptr);
    EXPECT_EQ(fw().allocation_at(full(list))->address, full(list));
    efi_free_pool(list);
  });
}

TEST_P(CallLayerTest, ArraysHaveTheFirmwaresPointerWidth) {
  // Handle buffers.
  std::vector<efi_handle_t> handles;
  for (int i = 0; i < 3; ++i) {
    handles.push_back(fw().new_handle());
    fw().install(handles.back(), TEST_GUID, fw().firmware_alloc(8));
  }
  efi_handle_list list{};
  ASSERT_EQ(efi_locate_handle_buffer(ByProtocol, &TEST_GUID, nullptr, &list),
            EFI_SUCCESS);
  ASSERT_EQ(list.count, 3u);
  // Three handles of eight bytes make 24, of four bytes 12. Indexing the buffer as an efi_handle_t
  // array would join two handles into one on 32-bit firmware, so entries are read with list.at().
  EXPECT_EQ(fw().allocation_at(full(list.buffer))->size, is64() ? 24u : 12u);
  for (u64 i = 0; i < 3; ++i) EXPECT_EQ(list.at(i), handles[i]);
  EXPECT_EQ(efi_free_pool(list.buffer), EFI_SUCCESS);

  // The event array of WaitForEvent: the second timer fires first.
  efi_event_t timers[3] = {};
  for (auto& t : timers)
    ASSERT_EQ(efi_create_event(EVT_TIMER, 0, nullptr, nullptr, &t),
              EFI_SUCCESS);
  // Relative times are in units of 100 ns, the units that now() counts in. The order 5000, 300,
  // 9000 makes the expected indexes differ from the array's order: 1 first, then 0.
  ASSERT_EQ(efi_set_timer(timers[0], TimerRelative, 5000), EFI_SUCCESS);
  ASSERT_EQ(efi_set_timer(timers[1], TimerRelative, 300), EFI_SUCCESS);
  ASSERT_EQ(efi_set_timer(timers[2], TimerRelative, 9000), EFI_SUCCESS);
  u64 index = 99;
  EXPECT_EQ(efi_wait_for_event(3, timers, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(fw().now(), 300u);
  // The timer that ended the first wait does not end this one, because a wait uses up the signal.
  // timers[0], due at 5000, comes next, and timers[2] is closed without having fired.
  EXPECT_EQ(efi_wait_for_event(3, timers, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  for (auto t : timers) EXPECT_EQ(efi_close_event(t), EFI_SUCCESS);
}

// The fake scribbles over the out-parameters of failed calls; the layer must
// leave the caller's variables as they were.
TEST_P(CallLayerTest, NothingFromAFailedCallIsUsed) {
  constexpr u64 SENTINEL = 0x5e5e5e5e;
  void* const SENTINEL_P = reinterpret_cast<void*>(SENTINEL);

  u64 address = SENTINEL;
  // This asks for 2^30 pages of 4096 bytes, 4 TiB, which is more than the fake can supply. The
  // pool request below asks for 2 GiB to the same end.
  EXPECT_EQ(
      efi_allocate_pages(AllocateAnyPages, EfiLoaderData, 1ull << 30, &address),
      EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(address, SENTINEL);

  void* p = SENTINEL_P;
  EXPECT_EQ(efi_allocate_pool(EfiLoaderData, 1ull << 31, &p),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(p, SENTINEL_P);
  EXPECT_EQ(efi_locate_protocol(&TEST_GUID, nullptr, &p), EFI_NOT_FOUND);
  EXPECT_EQ(p, SENTINEL_P);
  efi_handle_t handle = fw().new_handle();
  EXPECT_EQ(efi_handle_protocol(handle, &TEST_GUID, &p), EFI_UNSUPPORTED);
  EXPECT_EQ(p, SENTINEL_P);

  efi_input_key_t key = {0x5e, 0x5e};
  EXPECT_EQ(efi_con_in_read_key_stroke(&key), EFI_NOT_READY);
  EXPECT_EQ(key.scan_code, 0x5e);

  u64 size = SENTINEL;
  u32 attributes = 0x5e;
  EXPECT_EQ(
      efi_get_variable(u"Missing", &TEST_GUID, &attributes, &size, nullptr),
      EFI_NOT_FOUND);
  EXPECT_EQ(size, SENTINEL);
  EXPECT_EQ(attributes, 0x5eu);

  efi_device_path_t* path = fw().make_device_path({{4, 3, {1, 2}}});
  efi_device_path_t* const path_before = path;
  efi_handle_t device = SENTINEL_P;
  // The path is both input and output: success moves it past the nodes that matched. No handle has
  // TEST_GUID here, so it must still point to its first node.
  EXPECT_EQ(efi_locate_device_path(&TEST_GUID, &path, &device), EFI_NOT_FOUND);
  EXPECT_EQ(path, path_before);
  EXPECT_EQ(device, SENTINEL_P);
}

// A protocol the firmware holds with a null interface is, for every lookup
// that gives out an interface, missing: the status the firmware gives for a
// missing protocol, and the caller's variables untouched. Only the presence
// test sees it.
TEST_P(CallLayerTest, NullInterfacesCountAsMissing) {
  void* const SENTINEL_P = reinterpret_cast<void*>(0x5e5e5e5e);
  // Four bytes of node header and 16 of data make 20 bytes, the distance by which the path moves
  // at the end of the test.
  const uefi_fake::PathNode vendor{4, 3, std::vector<u8>(16, 0x55)};
  efi_handle_t handle = fw().new_handle();
  fw().install(handle, TEST_GUID, nullptr);
  fw().install(handle, EFI_DEVICE_PATH_PROTOCOL_GUID,
               fw().make_device_path({vendor}));

  void* p = SENTINEL_P;
  EXPECT_EQ(efi_locate_protocol(&TEST_GUID, nullptr, &p), EFI_NOT_FOUND);
  EXPECT_EQ(p, SENTINEL_P);
  EXPECT_EQ(efi_handle_protocol(handle, &TEST_GUID, &p), EFI_UNSUPPORTED);
  EXPECT_EQ(p, SENTINEL_P);
  EXPECT_TRUE(efi_handle_has_protocol(handle, &TEST_GUID));
  EXPECT_FALSE(efi_handle_has_protocol(fw().new_handle(), &TEST_GUID));

  // The device a path leads to, with a null interface: no such device.
  efi_device_path_t* path = fw().make_device_path({vendor});
  efi_device_path_t* const whole = path;
  // The firmware's own LocateDevicePath accepts a null interface, so it finds this device and
  // moves the path. The wrapper must not pass that movement on once the interface turns out to be
  // null: path is expected back at whole, with the status for a path that leads to no device.
  EXPECT_EQ(efi_locate_device_interface(&TEST_GUID, &path, &p), EFI_NOT_FOUND);
  EXPECT_EQ(path, whole);
  EXPECT_EQ(p, SENTINEL_P);

  // With an interface: found, and the path moved past the device.
  void* const interface = fw().firmware_alloc(8);
  fw().install(handle, TEST_GUID, interface);
  EXPECT_EQ(efi_locate_device_interface(&TEST_GUID, &path, &p), EFI_SUCCESS);
  EXPECT_EQ(p, interface);
  EXPECT_EQ(reinterpret_cast<u8*>(path) - reinterpret_cast<u8*>(whole), 20);
  p = SENTINEL_P;
  EXPECT_EQ(efi_locate_protocol(&TEST_GUID, nullptr, &p), EFI_SUCCESS);
  EXPECT_EQ(p, interface);
  p = SENTINEL_P;
  EXPECT_EQ(efi_handle_protocol(handle, &TEST_GUID, &p), EFI_SUCCESS);
  EXPECT_EQ(p, interface);
}

// The listed exceptions: sizes reported with EFI_BUFFER_TOO_SMALL, and a
// handle buffer returned together with a failure.
TEST_P(CallLayerTest, ListedExceptionsPassSizesFromBufferTooSmall) {
  // key and version start from a mark because EFI_BUFFER_TOO_SMALL lets just the two sizes
  // through; the other two outputs of the failed call must stay at 0x5e.
  u64 size = 0, key = 0x5e, descriptor_size = 0;
  u32 version = 0x5e;
  EXPECT_EQ(
      efi_get_memory_map(&size, nullptr, &key, &descriptor_size, &version),
      EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, fw().memory_map().size() * 48);
  EXPECT_EQ(descriptor_size, 48u);
  EXPECT_EQ(key, 0x5eu);
  EXPECT_EQ(version, 0x5eu);

  fw().set_variable(u"Seed", TEST_GUID, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                    std::vector<u8>(64, 7));
  size = 1;
  u8 byte = 0;
  EXPECT_EQ(efi_get_variable(u"Seed", &TEST_GUID, nullptr, &size, &byte),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 64u);

  void* lf2 = fw().make_interface<efi_load_file2_protocol>([&](auto* p) {
    fw().bind(p->LoadFile, "LoadFile",
              [](void*, efi_device_path_t*, u8, u64* n, void*) {
                *n = 5000;
                return EFI_BUFFER_TOO_SMALL;
              });
  });
  size = 0;
  EXPECT_EQ(efi_load_file(lf2, nullptr, false, &size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5000u);

  void* props = fw().make_interface<device_properties_protocol>([&](auto* p) {
    p->version = DEVICE_PROPERTIES_VERSION;
    fw().bind(p->get_all, "get_all", [](void*, void*, u32* n) {
      *n = 300;
      return EFI_BUFFER_TOO_SMALL;
    });
  });
  u32 blob = 0;
  EXPECT_EQ(efi_device_properties_version(props), DEVICE_PROPERTIES_VERSION);
  EXPECT_EQ(efi_device_properties_get_all(props, nullptr, &blob),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(blob, 300u);

  fw().services.LocateHandleBuffer = [&](u32, const efi_guid_t*, void*, u64* n,
                                         efi_handle_t** b) {
    void* buffer = nullptr;
    // Taken from the fake's own AllocatePool, so the leak ledger knows the block and expects it to
    // be freed. Eight bytes hold one handle at either width.
    fw().services.AllocatePool(EfiBootServicesData, 8, &buffer);
    *b = static_cast<efi_handle_t*>(buffer);
    *n = 1;
    return EFI_DEVICE_ERROR;
  };
  efi_handle_list list{};
  EXPECT_EQ(efi_locate_handle_buffer(ByProtocol, &TEST_GUID, nullptr, &list),
            EFI_DEVICE_ERROR);
  // The count of 1 that came with the error is not passed on, so no handle is read from a failed
  // call. The buffer is passed on, since the caller has to free it.
  EXPECT_EQ(list.count, 0u);
  ASSERT_NE(list.buffer, nullptr);
  EXPECT_EQ(efi_free_pool(list.buffer), EFI_SUCCESS);
}

TEST_P(CallLayerTest, ProtocolMembersOfBothLayouts) {
  u8 random[4] = {};
  void* rng = fw().make_interface<efi_rng_protocol>([&](auto* p) {
    fw().bind(p->GetRNG, "GetRNG",
              [](void*, const efi_guid_t* alg, u64 n, u8* out) {
                for (u64 i = 0; i < n; ++i) out[i] = static_cast<u8>(0xa0 + i);
                // The status shows what arrived: a non-null algorithm gives EFI_UNSUPPORTED and a
                // null one EFI_SUCCESS, so the two calls below check that both forms of the
                // pointer get through.
                return alg ? EFI_UNSUPPORTED : EFI_SUCCESS;
              });
  });
  EXPECT_EQ(efi_rng_get_rng(rng, &EFI_RNG_ALGORITHM_RAW, 4, random),
            EFI_UNSUPPORTED);
  EXPECT_EQ(efi_rng_get_rng(rng, nullptr, 4, random), EFI_SUCCESS);
  EXPECT_EQ(random[3], 0xa3);

  void* pci = fw().make_interface<efi_pci_io_protocol>([&](auto* p) {
    // RomSize is 64 bits wide in both layouts, and this value needs more than 32: read as a UINTN
    // it would come out as 0x23456789 on 32-bit firmware. RomImage is a pointer of the firmware's
    // width, hence put().
    p->RomSize = 0x123456789ull;
    Firmware::put(p->RomImage, random);
    fw().bind(p->GetLocation, "GetLocation",
              [](void*, u64* s, u64* b, u64* d, u64* f) {
                *s = 1, *b = 2, *d = 3, *f = 4;
                return EFI_SUCCESS;
              });
  });
  u64 segment = 0, bus = 0, device = 0, function = 0;
  EXPECT_EQ(efi_pci_io_get_location(pci, &segment, &bus, &device, &function),
            EFI_SUCCESS);
  EXPECT_EQ(std::vector<u64>({segment, bus, device, function}),
            std::vector<u64>({1, 2, 3, 4}));
  EXPECT_EQ(efi_pci_io_rom(pci).size, 0x123456789ull);
  EXPECT_EQ(efi_pci_io_rom(pci).image, random);

  void* dxe = fw().make_interface<efi_dxe_services_table>([&](auto* p) {
    using D = std::remove_pointer_t<decltype(p)>;
    // Recovers the width from the size of the table's type, because the type of p is all the
    // lambda is given. The handler needs it to choose the descriptor layout, and can use it
    // without a capture as it is a constant expression.
    constexpr bool wide = sizeof(D) == sizeof(efi_dxe_services_table<efi_w64>);
    fw().bind(p->GetMemorySpaceDescriptor, "GetMemorySpaceDescriptor",
              [](u64 base, void* out) {
                using G = efi_gcd_memory_space_descriptor<
                    std::conditional_t<wide, efi_w64, efi_w32>>;
                G* d = static_cast<G*>(out);
                // Rounds down to the page: 0x100001234 becomes 0x100001000. The view must return
                // this base, with its bits above 32 kept, and not the address asked for.
                d->BaseAddress = base & ~0xfffull;
                d->Length = 0x10000;
                d->Attributes = EFI_MEMORY_XP | EFI_MEMORY_WB;
                d->GcdMemoryType = EfiGcdMemoryTypeSystemMemory;
                return EFI_SUCCESS;
              });
  });
  efi_gcd_descriptor_view gcd{};
  EXPECT_EQ(efi_dxe_get_memory_space_descriptor(dxe, 0x100001234ull, &gcd),
            EFI_SUCCESS);
  EXPECT_EQ(gcd.base, 0x100001000ull);
  EXPECT_EQ(gcd.attributes, EFI_MEMORY_XP | EFI_MEMORY_WB);
  EXPECT_EQ(gcd.gcd_type, EfiGcdMemoryTypeSystemMemory);
}

UEFI_FAKE_BOTH_WIDTHS(CallLayerTest);

}  // namespace
