// apply_apple_quirks: only on "Apple" firmware; the device-properties record
// only for a blob the firmware delivered; the OS announcement only on
// 64-bit firmware of a listed model. And the old-AMI test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/setup_data.h"
#include "efi/vendor_protocols.h"
#include "fake_smbios.h"
#include "fake_vendor_protocols.h"
#include "firmware_quirks.h"
#include "firmware_test.h"
#include "hw/phys.h"

namespace {

using uefi_fake::FakeDeviceProperties;
using uefi_fake::FakeSetOs;
using uefi_fake::FirmwareTest;

// Checks apply_apple_quirks and old_ami_firmware against fake firmware started with a chosen
// vendor text. For the Apple tests, firmware() restarts the fake and logs each protocol lookup,
// the test then installs its fake protocols, and run() calls the quirks with a setup_data chain
// holding one loader record. Results are read from that chain, the fakes' own logs and the console
// text. firmware() has to come before the fakes, because they are installed on the firmware it
// starts.
std::vector<u8> blob_of(size_t size) {
  std::vector<u8> blob(size);
  for (size_t i = 0; i < size; ++i) blob[i] = static_cast<u8>(i * 13 + 1);
  return blob;
}

class AppleQuirks : public FirmwareTest {
 protected:
  void SetUp() override { firmware(u"Apple"); }
  void firmware(std::u16string vendor) {
    start({.vendor = std::move(vendor)});
    located_.clear();
    // The original function is copied before the member is overwritten. Calling through the member
    // from inside the wrapper would recurse forever.
    auto locate = fw().services.LocateProtocol;
    fw().services.LocateProtocol = [this, locate](const efi_guid_t* g, void* r,
                                                  void** i) {
      // Logged before the lookup is made, so protocols that were asked for but not found count as
      // well.
      located_.push_back(*g);
      return locate(g, r, i);
    };
  }
  bool located(const efi_guid_t& guid) const {
    for (const auto& g : located_)
      if (g == guid) return true;
    return false;
  }
  // The device-properties record appended after the loader's, kept.
  const setup_data* properties_record() {
    if (!loader_.next) return nullptr;
    auto* r = hw::phys<setup_data>(loader_.next);
    // The record now belongs to the kernel, so it is marked as kept; otherwise the ledger would
    // report it as not freed when the firmware goes.
    fw().keep(r);
    return r;
  }
  void run() {
    // Each run starts from a fresh chain, so a record of an earlier case cannot be mistaken for a
    // new one.
    bp_ = {};
    loader_ = {0, SETUP_KIND_DTB, 0};
    bp_.hdr.setup_data = hw::phys_addr(&loader_);
    apply_apple_quirks(&bp_);
  }
  boot_params bp_ = {};
  // A member rather than a local of run(), because the chain holds its address and
  // properties_record() reads it after run() has returned.
  setup_data loader_ = {};
  std::vector<efi_guid_t> located_;
};

TEST_P(AppleQuirks, OnlyTheVendorTextApple) {
  struct Case {
    std::u16string vendor;
    bool applied;
  };
  // The whole text must match, including case: a longer text, a prefix and an empty one are all
  // refused.
  const std::vector<Case> cases = {
      {u"Apple", true},  {u"Apple Inc.", false}, {u"Appl", false},
      {u"apple", false}, {u"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.vendor.begin(), c.vendor.end()));
    firmware(c.vendor);
    // Installed for every vendor, so a missing record is due to the vendor test and not to a
    // missing protocol.
    FakeDeviceProperties props(fw(), blob_of(40));
    run();
    EXPECT_EQ(properties_record() != nullptr, c.applied);
    // On other firmware not even a lookup is allowed.
    EXPECT_EQ(!located_.empty(), c.applied);
  }
}

TEST_P(AppleQuirks, TheDevicePropertiesRecord) {
  struct Case {
    const char* what;
    size_t blob;
    unsigned growths;
    efi_status_t copy_status;
    u64 version;
    bool no_pool;
    size_t record;  // 0: none
    std::string message;
  };
  const u64 V = DEVICE_PROPERTIES_VERSION;
  // The blob that grows twice ends at 332 bytes, 32 more than at the start, and the record must
  // have the final size. A blob with 1000 growths outlasts the bounded retries, so it leaves no
  // record and no message. An empty blob and a failed copy are silent too; a wrong version and a
  // failed allocation each print an error.
  const std::vector<Case> cases = {
      {"the blob", 300, 0, EFI_SUCCESS, V, false, 300, ""},
      {"a blob that grows twice", 300, 2, EFI_SUCCESS, V, false, 332, ""},
      {"a blob that never stops growing", 300, 1000, EFI_SUCCESS, V, false, 0,
       ""},
      {"a copy that fails", 300, 0, EFI_DEVICE_ERROR, V, false, 0, ""},
      {"an empty blob", 0, 0, EFI_SUCCESS, V, false, 0, ""},
      {"another protocol version", 300, 0, EFI_SUCCESS, 0x20000, false, 0,
       "EFI stub: ERROR: Unsupported properties proto version\r\n"},
      {"no pool", 300, 0, EFI_SUCCESS, V, true, 0,
       "EFI stub: ERROR: Failed to allocate memory for 'properties'\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    firmware(u"Apple");
    FakeDeviceProperties props(fw(), blob_of(c.blob), c.version);
    props.growths = c.growths;
    props.copy_status = c.copy_status;
    // Replaced after the fake protocol is installed, so the failure hits the code under test and
    // not the setup.
    if (c.no_pool)
      fw().services.AllocatePool = [](u32, u64, void**) {
        return EFI_OUT_OF_RESOURCES;
      };
    run();
    const setup_data* r = properties_record();
    ASSERT_EQ(r != nullptr, c.record != 0);
    if (r) {
      EXPECT_EQ(u32{r->type}, u32{SETUP_KIND_DEVICE_PROPS});
      EXPECT_EQ(u32{r->len}, c.record);
      // The new record must end the chain; a stale link would send the kernel to a wild address.
      EXPECT_EQ(u64{r->next}, 0u);
      const u8* data = setup_data_payload(r);
      // Compared with the fake's current blob, which may have grown since the case was set up.
      EXPECT_EQ(std::vector<u8>(data, data + c.record), props.blob);
      EXPECT_EQ(fw().allocation_at(hw::phys_addr(r))->memory_type,
                EfiLoaderData);
    }
    // The retries are bounded; every record not handed over was freed (the
    // ledger checks when the firmware goes).
    EXPECT_LE(props.get_all_calls, 10u);
    EXPECT_EQ(fw().console_text(), c.message);
  }
}

TEST_P(AppleQuirks, TheOsAnnouncement) {
  enum Smbios { protocol, table, table_bad_entry_sum, table_bad_dmi_sum, none };
  struct Case {
    const char* what;
    std::string model;
    u64 version;
    Smbios smbios;
    std::vector<std::string> reports;  // on 64-bit firmware
    std::string message;
    // Last and defaulted, so the cases without a failing report can leave them out.
    efi_status_t vendor_status = EFI_SUCCESS;
    efi_status_t version_status = EFI_SUCCESS;
  };
  const std::string both_reports[] = {"vendor: Apple Inc.",
                                      "version: Mac OS X 10.9"};
  const std::vector<std::string> both(both_reports, both_reports + 2);
  const std::vector<std::string> version_only = {"version: Mac OS X 10.9"};
  // Version 1 gets the version report alone, version 2 both, and version 0 none. Model names must
  // match in full, so "MacBookPro16," and "MacBookPro16,1x" are refused. When the vendor report
  // fails, the version report is still made, which is why both are expected there.
  const std::vector<Case> cases = {
      {"version 1", "MacBookPro16,1", 1, protocol, version_only, ""},
      {"version 2", "MacBookPro16,1", 2, protocol, both, ""},
      {"version 0", "MacBookPro16,1", 0, protocol, {}, ""},
      {"the first model", "MacBookPro11,3", 2, protocol, both, ""},
      {"the last model", "MacBookPro16,4", 2, protocol, both, ""},
      {"a model not in the list", "MacBookPro16,2", 2, protocol, {}, ""},
      {"a longer name", "MacBookPro16,1x", 2, protocol, {}, ""},
      {"a shorter name", "MacBookPro16,", 2, protocol, {}, ""},
      {"through the SMBIOS 2.x table", "MacBookPro15,1", 2, table, both, ""},
      {"an entry point whose sum fails",
       "MacBookPro15,1",
       2,
       table_bad_entry_sum,
       {},
       ""},
      {"a structure-table entry whose sum fails",
       "MacBookPro15,1",
       2,
       table_bad_dmi_sum,
       {},
       ""},
      {"no SMBIOS", "MacBookPro15,1", 2, none, {}, ""},
      {"the vendor report fails", "MacBookPro14,3", 2, protocol, both,
       "EFI stub: ERROR: Failed to set OS vendor via apple_set_os\r\n",
       EFI_DEVICE_ERROR},
      {"the version report fails", "MacBookPro14,3", 2, protocol, both,
       "EFI stub: ERROR: Failed to set OS version via apple_set_os\r\n",
       EFI_SUCCESS, EFI_DEVICE_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    firmware(u"Apple");
    // The system record sits behind two others, so it has to be searched for; type 127 marks the
    // end of the table.
    const std::vector<std::vector<u8>> structures = {
        uefi_fake::smbios_structure(0, 0, {1, 2, 0, 0}, {"Vendor", "1.0"}),
        uefi_fake::smbios_structure(3, 1, {0, 0}, {}),
        uefi_fake::smbios_system_structure(2, c.model),
        uefi_fake::smbios_structure(127, 3, {}, {})};
    if (c.smbios == protocol)
      uefi_fake::install_smbios_protocol(fw(), structures);
    if (c.smbios == table || c.smbios == table_bad_entry_sum ||
        c.smbios == table_bad_dmi_sum) {
      u8* entry = uefi_fake::install_smbios2_table(fw(), structures);
      // Byte 4 is the checksum of the whole entry point. Changing it breaks that sum and leaves
      // the second one, which starts at byte 16, intact.
      if (c.smbios == table_bad_entry_sum) ++entry[4];
      // A byte of the second range up, the first checksum down: only the
      // second sum fails.
      if (c.smbios == table_bad_dmi_sum) {
        ++entry[21];
        --entry[4];
      }
    }
    FakeSetOs set_os(fw(), c.version);
    set_os.vendor_status = c.vendor_status;
    set_os.version_status = c.version_status;
    run();
    if (is64()) {
      EXPECT_EQ(set_os.reports, c.reports);
      EXPECT_EQ(fw().console_text(), c.message);
    } else {
      // 32-bit firmware is never asked for the protocol.
      EXPECT_TRUE(set_os.reports.empty());
      EXPECT_FALSE(located(SET_OS_PROTOCOL_GUID));
      EXPECT_EQ(fw().console_text(), "");
    }
  }
}

class OldAmiFirmware : public FirmwareTest {};

TEST_P(OldAmiFirmware, RevisionAndVendorText) {
  struct Case {
    u32 revision;
    std::u16string vendor;
    bool old;
  };
  // The limit is inclusive: 0x20000 is old and 0x20001 is not. The major number sits in the upper
  // 16 bits, so 0x1000a is 1.10 and still below 2.0. The vendor text must match exactly, even when
  // the revision is old enough.
  const std::vector<Case> cases = {
      {0x20000, u"American Megatrends", true},
      {0x1000a, u"American Megatrends", true},
      {0x20001, u"American Megatrends", false},
      {0x20000, u"American Megatrends Inc.", false},
      {0x20000, u"American Megatrend", false},
      {0x20000, u"EDK II", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.vendor.begin(), c.vendor.end()) + " rev " +
                 std::to_string(c.revision));
    start({.revision = c.revision, .vendor = c.vendor});
    EXPECT_EQ(old_ami_firmware(), c.old);
  }
}

UEFI_FAKE_BOTH_WIDTHS(AppleQuirks);
UEFI_FAKE_BOTH_WIDTHS(OldAmiFirmware);

}  // namespace
