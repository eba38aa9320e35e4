// The fake firmware's own checks must fail a test by themselves: the leak
// ledger, calls after ExitBootServices, calls after a failed one. And the
// behaviour the stub relies on: the memory map (with memory above 4 GiB),
// timers and keys, device paths, null interfaces and fixed mappings that
// nothing else of the process can take.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "efi/device_path.h"
#include "firmware_services.h"
#include "firmware_test.h"

// The first byte of the test binary's image (the linker defines it).
extern "C" char __executable_start[];

namespace {

using uefi_fake::Firmware;
using uefi_fake::StubAttachment;
using uefi_fake::Width;

constexpr efi_guid_t TEST_GUID = {
    0xfeedf00d, 0x1111, 0x2222, {3, 4, 5, 6, 7, 8, 9, 10}};

// The failures `body` reports, with a fake firmware of `width` attached
// for its length (the firmware's destructor runs inside).
std::vector<std::string> failures_of(
    Width width, const std::function<void(Firmware&)>& body) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::
            INTERCEPT_ONLY_CURRENT_THREAD,
        &results);
    // The order of declarations matters: attached and then fw are destroyed before reporter, so a
    // leak that the firmware's destructor reports still lands in results and not in the running
    // test.
    Firmware fw(width);
    StubAttachment attached(fw);
    body(fw);
  }
  std::vector<std::string> messages;
  for (int i = 0; i < results.size(); ++i)
    messages.push_back(results.GetTestPartResult(i).message());
  return messages;
}

bool mentions(const std::vector<std::string>& messages,
              const std::string& text) {
  for (auto& m : messages)
    if (m.find(text) != std::string::npos) return true;
  return false;
}

// The fixture holds no firmware: failures_of makes one for each body, because its destructor has
// to run while failures are being caught.
class FakeChecks : public ::testing::TestWithParam<Width> {};

TEST_P(FakeChecks, LeakLedgerFailsTheTest) {
  struct Case {
    const char* name;
    std::function<void(Firmware&)> body;
    bool leak;
  };
  const Case cases[] = {
      {"pool never freed",
       [](Firmware&) {
         void* p;
         efi_allocate_pool(EfiLoaderData, 24, &p);
       },
       true},
      {"pages never freed",
       [](Firmware&) {
         u64 a = 0;
         efi_allocate_pages(AllocateAnyPages, EfiLoaderData, 2, &a);
       },
       true},
      {"timer never closed",
       [](Firmware&) {
         efi_event_t e;
         efi_create_event(EVT_TIMER, 0, nullptr, nullptr, &e);
       },
       true},
      {"freed",
       [](Firmware&) {
         void* p;
         u64 a = 0;
         efi_allocate_pool(EfiLoaderData, 24, &p);
         efi_allocate_pages(AllocateAnyPages, EfiLoaderData, 2, &a);
         efi_free_pool(p);
         efi_free_pages(a, 2);
       },
       false},
      {"installed as a configuration table",
       [](Firmware&) {
         void* p;
         efi_allocate_pool(EfiACPIReclaimMemory, 40, &p);
         // The configuration table now refers to the block, which therefore counts as handed over
         // and not as leaked.
         efi_install_configuration_table(&TEST_GUID, p);
       },
       false},
      {"kept for the kernel",
       [](Firmware& fw) {
         u64 a = 0;
         efi_allocate_pages(AllocateAnyPages, EfiLoaderData, 1, &a);
         // An address inside the page is enough to mark the allocation as kept; it need not be the
         // start.
         fw.keep(a + 100);
       },
       false},
  };
  for (const Case& c : cases) {
    const auto failures = failures_of(GetParam(), c.body);
    EXPECT_EQ(mentions(failures, "leak"), c.leak) << c.name;
    if (!c.leak) {
      // A body without a leak must report nothing at all. failures[0] is evaluated only when the
      // expectation fails, which means that the list has an entry.
      EXPECT_TRUE(failures.empty()) << c.name << ": " << failures[0];
    }
  }
}

TEST_P(FakeChecks, NoCallAfterExitBootServices) {
  const auto failures = failures_of(GetParam(), [](Firmware& fw) {
    EXPECT_EQ(efi_exit_boot_services(nullptr, fw.map_key()), EFI_SUCCESS);
    EXPECT_TRUE(fw.boot_services_exited());
    efi_stall(1);
  });
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(mentions(failures, "after ExitBootServices: Stall"));
}

TEST_P(FakeChecks, StaleMapKeyAllowsOnlyTheRetry) {
  const auto failures = failures_of(GetParam(), [](Firmware& fw) {
    // Makes one exit fail although its key is current: the key changes during the call, so the
    // first attempt gets EFI_INVALID_PARAMETER and map_key() differs afterwards.
    fw.stale_map_key_at_exit(1);
    const u64 key = fw.map_key();
    EXPECT_EQ(efi_exit_boot_services(nullptr, key), EFI_INVALID_PARAMETER);
    EXPECT_NE(fw.map_key(), key);
    // The map and the retry are allowed...
    u64 size = 0, new_key = 0, dsize = 0;
    u32 version = 0;
    EXPECT_EQ(efi_get_memory_map(&size, nullptr, &new_key, &dsize, &version),
              EFI_BUFFER_TOO_SMALL);
    // The old key is refused again, this time simply because it is out of date. The call after it
    // passes the current key and succeeds.
    EXPECT_EQ(efi_exit_boot_services(nullptr, key), EFI_INVALID_PARAMETER);
    EXPECT_EQ(efi_exit_boot_services(nullptr, fw.map_key()), EFI_SUCCESS);
  });
  EXPECT_TRUE(failures.empty());
  // ...anything else is not, the allocation services included.
  const auto refused = failures_of(GetParam(), [](Firmware& fw) {
    EXPECT_EQ(efi_exit_boot_services(nullptr, fw.map_key() + 1),
              EFI_INVALID_PARAMETER);
    void* p = nullptr;
    efi_locate_protocol(&TEST_GUID, nullptr, &p);
    efi_allocate_pool(EfiLoaderData, 16, &p);
  });
  EXPECT_TRUE(mentions(refused,
                       "after a failed ExitBootServices: "
                       "LocateProtocol"));
  // Both messages are looked for, so the fake must go on checking after the first refused call.
  EXPECT_TRUE(mentions(refused,
                       "after a failed ExitBootServices: "
                       "AllocatePool"));
}

INSTANTIATE_TEST_SUITE_P(Widths, FakeChecks,
                         ::testing::Values(Width::x64, Width::ia32),
                         [](const auto& info) {
                           return uefi_fake::width_name(info.param);
                         });

class FakeFirmwareTest : public uefi_fake::FirmwareTest {};

TEST_P(FakeFirmwareTest, MemoryMapStrideTypesAndKeys) {
  u64 size = 0, key = 0, dsize = 0;
  u32 version = 0;
  ASSERT_EQ(efi_get_memory_map(&size, nullptr, &key, &dsize, &version),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(dsize, 48u);

  const u64 key0 = fw().map_key();
  void* pool = nullptr;
  ASSERT_EQ(efi_allocate_pool(EfiACPIReclaimMemory, 100, &pool), EFI_SUCCESS);
  const u64 key1 = fw().map_key();
  // The limit is 0x10812345. The highest two whole pages below it end at 0x10812000, so the
  // variable goes in as the limit and comes back as the start of the block, 0x10810000.
  u64 below = 0x10800000 + 0x12345;  // a limit that is not page-aligned
  ASSERT_EQ(efi_allocate_pages(AllocateMaxAddress, EfiLoaderCode, 2, &below),
            EFI_SUCCESS);
  EXPECT_EQ(below + 2 * 4096, 0x10812000u);
  u64 exact = 0x10900000;
  ASSERT_EQ(efi_allocate_pages(AllocateAddress, EfiLoaderData, 1, &exact),
            EFI_SUCCESS);
  EXPECT_EQ(exact, 0x10900000u);
  // The call before has already taken this page. exact has to keep its value through the failure,
  // as the page is freed through it at the end.
  EXPECT_EQ(efi_allocate_pages(AllocateAddress, EfiLoaderData, 1, &exact),
            EFI_NOT_FOUND);
  EXPECT_LT(key0, key1);
  EXPECT_LT(key1, fw().map_key());

  // The map read through the stub's call matches, descriptor by descriptor.
  size = 0;
  ASSERT_EQ(efi_get_memory_map(&size, nullptr, &key, &dsize, &version),
            EFI_BUFFER_TOO_SMALL);
  // The size from the call above must still be enough for the next one. A buffer from
  // efi_allocate_pool would itself change the map, as the rising keys show.
  u8* buffer = static_cast<u8*>(fw().firmware_alloc(size));
  ASSERT_EQ(
      efi_get_memory_map(&size, reinterpret_cast<efi_memory_desc_t*>(buffer),
                         &key, &dsize, &version),
      EFI_SUCCESS);
  EXPECT_EQ(key, fw().map_key());
  EXPECT_EQ(version, 1u);
  std::vector<u32> types;
  // Steps by the stride the firmware reported, 48, and not by the size of efi_memory_desc_t, which
  // is 40: the second descriptor is at byte 48, and indexing the buffer as an array would read it
  // from the wrong place.
  for (u64 at = 0; at < size; at += dsize) {
    const auto* d = reinterpret_cast<const efi_memory_desc_t*>(buffer + at);
    const u64 end = d->phys_addr + d->num_pages * 4096;
    const u64 p = reinterpret_cast<uintptr_t>(pool);
    if (d->phys_addr <= below && below < end) {
      EXPECT_EQ(d->type, EfiLoaderCode);
    }
    if (d->phys_addr <= exact && exact < end) {
      EXPECT_EQ(d->type, EfiLoaderData);
    }
    if (d->phys_addr <= p && p < end) {
      EXPECT_EQ(d->type, EfiACPIReclaimMemory);
    }
    types.push_back(d->type);
  }
  EXPECT_EQ(types.size(), fw().memory_map().size());

  EXPECT_EQ(efi_free_pages(below, 2), EFI_SUCCESS);
  EXPECT_EQ(efi_free_pages(exact, 1), EFI_SUCCESS);
  EXPECT_EQ(efi_free_pool(pool), EFI_SUCCESS);
}

TEST_P(FakeFirmwareTest, TimersKeysAndStall) {
  // The key arrives at time 500, before the timer at 1000, so the first wait must report index 0,
  // the key event.
  fw().queue_key({0, u'y'}, 500);
  efi_event_t timer = nullptr;
  ASSERT_EQ(efi_create_event(EVT_TIMER, 0, nullptr, nullptr, &timer),
            EFI_SUCCESS);
  ASSERT_EQ(efi_set_timer(timer, TimerRelative, 1000), EFI_SUCCESS);
  efi_event_t events[2] = {efi_con_in_wait_for_key(), timer};
  u64 index = 9;
  ASSERT_EQ(efi_wait_for_event(2, events, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(fw().now(), 500u);
  efi_input_key_t key{};
  // Reading takes the key out of the queue, which leaves the timer as the next event to report.
  ASSERT_EQ(efi_con_in_read_key_stroke(&key), EFI_SUCCESS);
  EXPECT_EQ(key.unicode_char, u'y');
  ASSERT_EQ(efi_wait_for_event(2, events, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(fw().now(), 1000u);
  // Stall counts in microseconds and the clock in units of 100 ns: 7 becomes 70, and 1000 + 70 is
  // 1070.
  EXPECT_EQ(efi_stall(7), EFI_SUCCESS);
  EXPECT_EQ(fw().now(), 1070u);
  EXPECT_EQ(efi_close_event(timer), EFI_SUCCESS);

  fw().remove_con_in();
  // Without a console input there is no event to wait for, and reading a key gives
  // EFI_UNSUPPORTED, not the EFI_NOT_READY of a console where no key is waiting.
  EXPECT_EQ(efi_con_in_wait_for_key(), nullptr);
  EXPECT_EQ(efi_con_in_read_key_stroke(&key), EFI_UNSUPPORTED);
}

TEST_P(FakeFirmwareTest, LocateDevicePathFindsTheNearestHandle) {
  const uefi_fake::PathNode vendor{4, 3, std::vector<u8>(16, 0x55)};
  const uefi_fake::PathNode file{4, 4, {'a', 0, 0, 0}};
  // This handle's device path is empty, so it is the start of any path and matches too. The vendor
  // handle matches one node more and must win; were the short one chosen, path would not move at
  // all.
  efi_handle_t short_handle = fw().new_handle();
  fw().install(short_handle, TEST_GUID, fw().firmware_alloc(8));
  fw().install(short_handle, EFI_DEVICE_PATH_PROTOCOL_GUID,
               fw().make_device_path({}));
  efi_handle_t vendor_handle = fw().new_handle();
  fw().install(vendor_handle, TEST_GUID, fw().firmware_alloc(8));
  fw().install(vendor_handle, EFI_DEVICE_PATH_PROTOCOL_GUID,
               fw().make_device_path({vendor}));

  efi_device_path_t* path = fw().make_device_path({vendor, file});
  efi_device_path_t* const whole = path;
  efi_handle_t device = nullptr;
  ASSERT_EQ(efi_locate_device_path(&TEST_GUID, &path, &device), EFI_SUCCESS);
  EXPECT_EQ(device, vendor_handle);
  // The path has moved past the vendor node, 4 bytes of header and 16 of data, and onto the file
  // node, which the next two checks recognise by its type and subtype.
  EXPECT_EQ(reinterpret_cast<u8*>(path) - reinterpret_cast<u8*>(whole), 20);
  EXPECT_EQ(path->type, 4);
  EXPECT_EQ(path->sub_type, 4);
}

// A protocol installed with a null interface is found, as null, by the
// firmware's services themselves (the call layer hides such interfaces).
TEST_P(FakeFirmwareTest, NullInterfacesAreFound) {
  efi_handle_t handle = fw().new_handle();
  fw().install(handle, TEST_GUID, nullptr);
  fw().install(handle, EFI_DEVICE_PATH_PROTOCOL_GUID,
               fw().make_device_path({}));
  // Starts as a non-null pointer, so a null afterwards must have been written by the service.
  void* found = fw().firmware_alloc(8);
  EXPECT_EQ(fw().services.LocateProtocol(&TEST_GUID, nullptr, &found),
            EFI_SUCCESS);
  EXPECT_EQ(found, nullptr);
  found = fw().firmware_alloc(8);
  EXPECT_EQ(fw().services.HandleProtocol(handle, &TEST_GUID, &found),
            EFI_SUCCESS);
  EXPECT_EQ(found, nullptr);
  efi_device_path_t* path = fw().make_device_path({});
  efi_handle_t device = nullptr;
  EXPECT_EQ(fw().services.LocateDevicePath(&TEST_GUID, &path, &device),
            EFI_SUCCESS);
  EXPECT_EQ(device, handle);
}

// Memory above 4 GiB is in the map when asked for; allocations that may lie
// anywhere go there on 64-bit firmware only.
TEST_P(FakeFirmwareTest, HighMemory) {
  Firmware::Options options;
  options.high_memory = 8ull << 20;
  // Has to come before the test reads anything from fw(), since the map is laid out according to
  // these options.
  start(options);
  const std::vector<efi_memory_desc_t> map = fw().memory_map();
  ASSERT_FALSE(map.empty());
  EXPECT_EQ(map.back().phys_addr, Firmware::high_memory_base);
  EXPECT_EQ(map.back().num_pages, (8u << 20) / 4096);
  EXPECT_EQ(map.back().type, EfiConventionalMemory);

  u64 anywhere = 0;
  ASSERT_EQ(efi_allocate_pages(AllocateAnyPages, EfiLoaderData, 1, &anywhere),
            EFI_SUCCESS);
  EXPECT_EQ(anywhere >= Firmware::high_memory_base, is64());
  // Asking for an exact address reaches high memory at both widths. On 64-bit firmware the page at
  // anywhere already lies up there, and must not be one of these two for the call to succeed.
  u64 exact = Firmware::high_memory_base;
  ASSERT_EQ(efi_allocate_pages(AllocateAddress, EfiLoaderCode, 2, &exact),
            EFI_SUCCESS);
  // Backed: it can be written.
  std::memset(reinterpret_cast<void*>(exact), 0x5a, 2 * 4096);
  EXPECT_EQ(efi_free_pages(exact, 2), EFI_SUCCESS);
  EXPECT_EQ(efi_free_pages(anywhere, 1), EFI_SUCCESS);
}

// Exit ends the image: the fake throws, with the status the firmware got.
TEST_P(FakeFirmwareTest, ExitEndsTheImage) {
  try {
    // Leaves by the exception, so the line after it is reached just when Exit wrongly returns. On
    // 32-bit firmware the status passes through its narrow form, 0x80000001, before it is
    // compared.
    efi_exit(nullptr, EFI_LOAD_ERROR, 0, nullptr);
    ADD_FAILURE() << "Exit returned";
  } catch (const uefi_fake::ImageExit& exit) {
    EXPECT_EQ(exit.status, EFI_LOAD_ERROR);
  }
}

// The arena and the low stack the tests run on are mapped at fixed
// addresses, so nothing else of the process may ever lie there: the test
// binary and its heap, wherever the kernel starts the program break, lie
// above the arena.
TEST_P(FakeFirmwareTest, FixedMappingsLieBelowTheProgramAndItsHeap) {
  const u64 arena_end = fw().arena_base() + fw().arena_size();
  EXPECT_GE(reinterpret_cast<u64>(__executable_start), arena_end);
  // sbrk(0) gives the program break without moving it. The heap grows upward from there, so a
  // break at or above the arena's end means that it grows away from the arena.
  EXPECT_GE(reinterpret_cast<u64>(sbrk(0)), arena_end);
  // A local variable lies on the stack the test runs on, so its address shows that this stack is
  // below the arena.
  const int on_the_stack = 0;
  EXPECT_LT(reinterpret_cast<u64>(&on_the_stack), fw().arena_base());
}

UEFI_FAKE_BOTH_WIDTHS(FakeFirmwareTest);

}  // namespace
