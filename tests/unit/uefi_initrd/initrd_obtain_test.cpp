// obtain_initrd under the fake firmware of both widths: a Load File 2
// provider first, the files of the load options only when there is none,
// the measurement, the configuration table, the roads that end with no
// initrd, and every failure with what it gives back.
#include "initrd_obtain.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "efi/device_path.h"
#include "efi/korvo_initrd.h"
#include "efi/load_file.h"
#include "efi/tcg_event_log.h"
#include "fake_file_system.h"
#include "fake_load_file2.h"
#include "fake_measurement.h"
#include "hw/phys.h"
#include "initrd_fixture.h"

namespace {

using initrd_test::pattern;
using initrd_test::pci_node;
using uefi_fake::FakeLoadFile2;
using uefi_fake::FakeMeasurement;
using uefi_fake::FakeVolume;
using uefi_fake::PathNode;

constexpr u64 ALL_ONES = ~0ull;
constexpr u64 SOFT = 0x7fffffff;
// Stands for "left untouched".
korvo_efi_initrd* const UNTOUCHED = reinterpret_cast<korvo_efi_initrd*>(0x1234);

// The provider is registered under a single vendor media node whose data is the GUID, the same
// node that the stub's own media path starts with.
std::vector<PathNode> initrd_media_nodes() {
  std::vector<u8> guid(sizeof(efi_guid_t));
  std::memcpy(guid.data(), &KORVO_EFI_INITRD_MEDIA_GUID, guid.size());
  return {{EFI_DEV_MEDIA, EFI_DEV_MEDIA_VENDOR, guid}};
}

class InitrdTest : public initrd_test::StubTest {
 protected:
  struct Result {
    efi_status_t status;
    korvo_efi_initrd* record;
  };
  // The record pointer starts as UNTOUCHED rather than null, so no_initrd can tell "never written"
  // from "written as null".
  Result obtain(void* image, u64 soft = SOFT, u64 hard = ALL_ONES) {
    Result r{0, UNTOUCHED};
    r.status = obtain_initrd(image, soft, hard, &r.record);
    return r;
  }
  // The installed initrd: the record is the configuration table, lives in
  // loader data, and its pages stay for the kernel core.
  std::vector<u8> installed(const Result& r) {
    // The checks use EXPECT because a function that returns a value cannot use gtest's ASSERT
    // macros. The one condition that would make the later dereferences invalid is tested by hand
    // below.
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(fw().table(KORVO_EFI_INITRD_MEDIA_GUID), r.record);
    const auto* pool = fw().allocation_at(hw::phys_addr(r.record));
    // The record is read only after its address is known to be a live pool allocation; otherwise
    // the test fails here and returns no bytes.
    if (!pool || r.record == UNTOUCHED) {
      ADD_FAILURE() << "no initrd record";
      return {};
    }
    EXPECT_EQ(pool->memory_type, EfiLoaderData);
    EXPECT_EQ(pool->size, sizeof(korvo_efi_initrd));
    fw().keep(r.record->base);
    const u8* p = hw::phys<u8>(r.record->base);
    return {p, p + r.record->size};
  }
  // A fresh firmware for one case of a table, recording page calls, with a
  // provider of a 10-byte initrd when asked for.
  void fresh_case(std::optional<FakeLoadFile2>& provider, bool with_provider) {
    // The order matters: restart replaces the firmware and clears the page records, so the page
    // hooks and the provider have to be attached afterwards. The caller owns the provider and
    // keeps it for the length of the case.
    restart();
    record_pages();
    if (with_provider)
      provider.emplace(fw(), initrd_media_nodes(), pattern(10, 1));
  }
  // HandleProtocol answers `status` for the Load File 2 protocol.
  void refuse_load_file2(efi_status_t status) {
    // The original service and the status are captured by value, because the replacement is called
    // after this function has returned. Other protocols still go to the original.
    auto handle_protocol = fw().services.HandleProtocol;
    fw().services.HandleProtocol = [=](efi_handle_t h, const efi_guid_t* g,
                                       void** i) {
      if (*g == EFI_LOAD_FILE2_PROTOCOL_GUID) return status;
      return handle_protocol(h, g, i);
    };
  }
  // Serves both the successful roads without an initrd and the failures: the caller's pointer is
  // unwritten, no table is installed and no pages or pool remain allocated.
  void no_initrd(const Result& r) {
    EXPECT_EQ(r.record, UNTOUCHED);
    EXPECT_EQ(fw().table(KORVO_EFI_INITRD_MEDIA_GUID), nullptr);
    EXPECT_TRUE(fw().live_allocations().empty());
  }
};

TEST_P(InitrdTest, LoadFile2WinsOverFilesAndIgnoresTheSoftLimit) {
  // Started before the load so that the page count and the address limit of the allocation can be
  // checked at the end.
  record_pages();
  std::vector<u8> asked_path;
  auto locate = fw().services.LocateDevicePath;
  fw().services.LocateDevicePath = [&](const efi_guid_t* g,
                                       efi_device_path_t** p, efi_handle_t* d) {
    if (*g == EFI_LOAD_FILE2_PROTOCOL_GUID) {
      // The path is copied before the call is passed on, because LocateDevicePath moves *p past
      // the nodes it matched; afterwards only the end node would be left to see.
      const u8* bytes = reinterpret_cast<const u8*>(*p);
      asked_path.assign(bytes, bytes + sizeof(efi_initrd_media_path));
    }
    return locate(g, p, d);
  };
  // 10000 bytes do not fill a whole number of pages: two hold 8192, so three are needed.
  const auto data = pattern(10000, 5);
  FakeLoadFile2 provider(fw(), initrd_media_nodes(), data);
  FakeMeasurement tpm(fw(), FakeMeasurement::Kind::tcg2);
  FakeVolume volume(fw(), {pci_node(1)});
  volume.add_file(u"a.bin", pattern(100, 1));

  // A soft limit below all memory: Load File 2 places its initrd below the
  // hard limit only.
  const Result r =
      obtain(loaded_image(volume.handle(), u"initrd=a.bin"), 0xffffff);
  EXPECT_EQ(installed(r), data);
  EXPECT_EQ(new_output(),
            "EFI stub: Loaded initrd from KORVO_EFI_INITRD_MEDIA_GUID device "
            "path\nEFI stub: Measured initrd data into PCR 9\n");
  // The load options name a file that exists, yet the volume must not even be opened once a
  // provider has delivered.
  EXPECT_EQ(volume.volumes_opened(), 0u);

  std::vector<u8> media_path(sizeof(efi_initrd_media_path));
  std::memcpy(media_path.data(), &initrd_media_device_path, media_path.size());
  // The vendor node is 20 bytes long, 4 of header and 16 of GUID, and a 4-byte end node follows,
  // 24 bytes in all. Writing them out checks the stub's packed structure for stray padding.
  const std::vector<u8> expected_path = {
      4,    3,    20,   0,    0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
      0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 4,    0};
  EXPECT_EQ(media_path, expected_path);
  EXPECT_EQ(asked_path, expected_path);

  // A size probe, then the load into the pages, both with the path left
  // after the provider's handle (the end node) and BootPolicy false.
  ASSERT_EQ(provider.calls().size(), 2u);
  for (const auto& call : provider.calls()) {
    EXPECT_EQ(call.path_type, EFI_DEV_END_PATH);
    EXPECT_EQ(call.path_sub_type, EFI_DEV_END_ENTIRE);
    EXPECT_FALSE(call.boot_policy);
  }
  // The probe passes no buffer and a size of 0, which makes the provider report the size it needs.
  EXPECT_EQ(provider.calls()[0].size, 0u);
  EXPECT_EQ(provider.calls()[0].buffer, 0u);
  // The second call loads straight into the pages that the record later describes, with no copy in
  // between.
  EXPECT_EQ(provider.calls()[1].buffer, r.record->base);
  ASSERT_EQ(allocations.size(), 1u);
  EXPECT_EQ(allocations[0].pages, 3u);
  // The limit is the hard one, not the soft 0xffffff. On 32-bit firmware the all-ones value is cut
  // to 0xffffffff, the highest address it can use.
  EXPECT_EQ(allocations[0].address, is64() ? ALL_ONES : 0xffffffffull);

  ASSERT_EQ(tpm.extends.size(), 1u);
  EXPECT_EQ(tpm.extends[0].data, r.record->base);
  EXPECT_EQ(tpm.extends[0].length, 10000u);
}

// The measurement's outcome changes only what is printed. With a working, a failing or an absent
// protocol the same initrd must be installed and the status must be success.
TEST_P(InitrdTest, FilesWhenNoProviderMeasuredAsOneEvent) {
  enum class Tpm { none, working, failing };
  struct Case {
    Tpm tpm;
    std::string measured;
  };
  const std::vector<Case> cases = {
      {Tpm::working, "EFI stub: Measured initrd data into PCR 9\n"},
      {Tpm::failing,
       "EFI stub: WARNING: Failed to measure data for event 0: "
       "0x8000000000000007\n"},
      {Tpm::none, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.tpm));
    restart();
    std::optional<FakeMeasurement> tpm;
    if (c.tpm != Tpm::none) {
      tpm.emplace(fw(), FakeMeasurement::Kind::tcg2);
      if (c.tpm == Tpm::failing) tpm->extend_status = EFI_DEVICE_ERROR;
    }
    FakeVolume volume(fw(), {pci_node(1)});
    // The first length is deliberately not a multiple of the page size: the second file must begin
    // at byte 5000, directly after the first, with no padding.
    const auto a = pattern(5000, 1), b = pattern(3000, 2);
    volume.add_file(u"a.bin", a);
    volume.add_file(u"b.bin", b);
    const Result r =
        obtain(loaded_image(volume.handle(), u"initrd=a.bin initrd=b.bin"));
    std::vector<u8> ab = a;
    ab.insert(ab.end(), b.begin(), b.end());
    EXPECT_EQ(installed(r), ab);
    EXPECT_EQ(
        new_output(),
        "EFI stub: Loaded initrd from command line option\n" + c.measured);
    if (tpm) {
      // One event covers the joined 5000 + 3000 = 8000 bytes; measuring each file by itself would
      // give two.
      ASSERT_EQ(tpm->extends.size(), 1u);
      EXPECT_EQ(tpm->extends[0].data, r.record->base);
      EXPECT_EQ(tpm->extends[0].length, 8000u);
    }
  }
}

// Each of these roads returns EFI_SUCCESS and leaves the caller's pointer alone. The status
// therefore does not tell whether there is an initrd; a caller has to preset the pointer and look
// at it.
TEST_P(InitrdTest, RoadsWithoutAnInitrd) {
  struct Case {
    const char* what;
    bool noinitrd;
    bool provider;
    bool image;
    bool file_system;
    std::u16string options;
    std::string printed;
  };
  // The "noinitrd" case has a provider and a valid file, so only the flag can explain the missing
  // initrd. An empty file counts as no initrd, and a device without a file system prints an error
  // but still does not fail the call.
  const std::vector<Case> cases = {
      {"noinitrd", true, true, true, true, u"initrd=a.bin", ""},
      {"handover road", false, false, false, true, u"", ""},
      {"no option", false, false, true, true, u"quiet", ""},
      {"only an empty file", false, false, true, true, u"initrd=empty", ""},
      {"no file system on the image's device", false, false, true, false,
       u"initrd=a.bin", "EFI stub: ERROR: Failed to handle fs_proto\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<FakeLoadFile2> provider;
    fresh_case(provider, c.provider);
    // Set after fresh_case, whose restart resets the option state and would wipe the flag.
    stub_option_state.noinitrd = c.noinitrd;
    FakeVolume volume(fw(), {pci_node(1)});
    volume.add_file(u"a.bin", pattern(100, 1));
    volume.add_file(u"empty", {});
    void* image = c.image ? loaded_image(c.file_system ? volume.handle()
                                                       : fw().new_handle(),
                                         c.options)
                          : nullptr;
    // Forgets the calls made by the setup above, so that the check for "noinitrd" sees only those
    // made by obtain_initrd.
    fw().clear_calls();
    const Result r = obtain(image);
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(new_output(), c.printed);
    no_initrd(r);
    // "noinitrd" asks the firmware nothing.
    if (c.noinitrd) {
      EXPECT_TRUE(fw().calls().empty());
    }
  }
}

// EFI_NOT_FOUND from locating the provider, from opening its protocol or from allocating its pages
// leads on to the files. The same steps failing with another status end the call, as the next test
// shows.
TEST_P(InitrdTest, NotFoundFromTheProviderStepsFallsBackToFiles) {
  struct Case {
    const char* what;
    bool provider;
    bool handle_protocol_not_found;
    bool allocation_not_found;
  };
  const std::vector<Case> cases = {
      {"no provider", false, false, false},
      {"provider handle without the protocol", true, true, false},
      {"no pages for the provider's initrd", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<FakeLoadFile2> provider;
    fresh_case(provider, c.provider);
    if (c.handle_protocol_not_found) refuse_load_file2(EFI_NOT_FOUND);
    // Only call 0, the provider's allocation, is refused. EFI_SUCCESS lets the recorder pass the
    // call on to the firmware, so the allocation for the file works.
    if (c.allocation_not_found)
      fail_allocation = [](size_t i) {
        return i == 0 ? EFI_NOT_FOUND : EFI_SUCCESS;
      };
    FakeVolume volume(fw(), {pci_node(1)});
    const auto a = pattern(100, 1);
    volume.add_file(u"a.bin", a);
    const Result r = obtain(loaded_image(volume.handle(), u"initrd=a.bin"));
    EXPECT_EQ(installed(r), a);
    EXPECT_EQ(new_output(),
              "EFI stub: Loaded initrd from command line option\n");
    fail_allocation = nullptr;
  }
}

// Whatever step fails, the status is returned, a common error line is printed last, and the pages,
// the pool and the open files are given back.
TEST_P(InitrdTest, FailuresGiveBackWhatTheyTook) {
  const std::string LOADED_FROM_FILES =
      "EFI stub: Loaded initrd from command line option\n";
  struct Case {
    const char* what;
    bool provider;
    // Runs after the firmware, the provider and the volume are set up, and receives null when the
    // case has no provider. An empty function means nothing is altered.
    std::function<void(FakeLoadFile2*)> script;
    std::u16string options;
    efi_status_t status;
    std::string printed;  // before the common line
  };
  const std::vector<Case> cases = {
      {"size probe answers success", true,
       [](FakeLoadFile2* p) {
         // A probe without a buffer should be answered with EFI_BUFFER_TOO_SMALL. Success gives no
         // usable size, so it is reported as EFI_LOAD_ERROR.
         p->answer = [](const FakeLoadFile2::Call&) { return EFI_SUCCESS; };
       },
       u"initrd=a.bin", EFI_LOAD_ERROR, ""},
      {"size probe fails", true,
       [](FakeLoadFile2* p) {
         // The provider's own status is not passed on: EFI_DEVICE_ERROR comes back as
         // EFI_LOAD_ERROR. A failing HandleProtocol, by contrast, keeps its status.
         p->answer = [](const FakeLoadFile2::Call&) {
           return EFI_DEVICE_ERROR;
         };
       },
       u"initrd=a.bin", EFI_LOAD_ERROR, ""},
      {"load into the pages fails", true,
       [](FakeLoadFile2* p) {
         // No answer for the probe leaves it to the fake's normal behaviour, so the size is learnt
         // and the pages are taken before the load fails. That puts the release of those pages to
         // the test.
         p->answer = [](const FakeLoadFile2::Call& call) {
           return call.buffer ? std::optional(EFI_DEVICE_ERROR) : std::nullopt;
         };
       },
       u"initrd=a.bin", EFI_LOAD_ERROR, ""},
      {"provider handle fails otherwise", true,
       [this](FakeLoadFile2*) { refuse_load_file2(EFI_DEVICE_ERROR); },
       u"initrd=a.bin", EFI_DEVICE_ERROR, ""},
      {"no pages for the provider's initrd", true,
       [this](FakeLoadFile2*) {
         // Unlike EFI_NOT_FOUND from the same allocation, this status must not lead to the files.
         fail_allocation = [](size_t) { return EFI_OUT_OF_RESOURCES; };
       },
       u"initrd=a.bin", EFI_OUT_OF_RESOURCES, ""},
      {"a named file is missing", false, nullptr, u"initrd=missing.bin",
       EFI_NOT_FOUND, "EFI stub: ERROR: Failed to open file: missing.bin\n"},
      {"no pool for the record", false,
       [this](FakeLoadFile2*) {
         auto pool = fw().services.AllocatePool;
         fw().services.AllocatePool = [=](u32 m, u64 s, void** b) {
           // The record's allocation is recognised by its size alone and other requests pass
           // through. By now the file is already loaded, hence the "Loaded initrd" line before the
           // error.
           if (s == sizeof(korvo_efi_initrd)) return EFI_OUT_OF_RESOURCES;
           return pool(m, s, b);
         };
       },
       u"initrd=a.bin", EFI_OUT_OF_RESOURCES, LOADED_FROM_FILES},
      {"the table cannot be installed", false,
       [this](FakeLoadFile2*) {
         auto install = fw().services.InstallConfigurationTable;
         fw().services.InstallConfigurationTable = [=](const efi_guid_t* g,
                                                       void* table) {
           // The latest point of failure: both the record and the initrd's pages exist and have to
           // be freed. Other tables can still be installed.
           if (*g == KORVO_EFI_INITRD_MEDIA_GUID) return EFI_OUT_OF_RESOURCES;
           return install(g, table);
         };
       },
       u"initrd=a.bin", EFI_OUT_OF_RESOURCES, LOADED_FROM_FILES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<FakeLoadFile2> provider;
    fresh_case(provider, c.provider);
    FakeVolume volume(fw(), {pci_node(1)});
    volume.add_file(u"a.bin", pattern(100, 1));
    if (c.script) c.script(provider ? &*provider : nullptr);
    const Result r = obtain(loaded_image(volume.handle(), c.options));
    EXPECT_EQ(r.status, c.status);
    char common[64];
    // The longest line fits: 42 characters up to "0x", 16 digits, a newline and the terminator
    // make 60 of the 64 bytes.
    std::snprintf(common, sizeof common,
                  "EFI stub: ERROR: Failed to load initrd: 0x%llx\n",
                  static_cast<unsigned long long>(c.status));
    EXPECT_EQ(new_output(), c.printed + common);
    no_initrd(r);
    // A provider's failure never falls back to the files.
    if (c.provider) {
      EXPECT_EQ(volume.volumes_opened(), 0u);
    }
    // Files and directories opened on the way have to be closed on the failing roads too.
    EXPECT_EQ(volume.open_handles(), 0u);
    fail_allocation = nullptr;
  }
}

UEFI_FAKE_BOTH_WIDTHS(InitrdTest);

}  // namespace
