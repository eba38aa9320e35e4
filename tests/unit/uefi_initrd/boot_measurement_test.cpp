// record_boot_measurement under the fake firmware of both widths: the
// tagged-event record as bytes, TCG2 before the confidential-computing
// protocol, its register mapping, and the failures.
#include "boot_measurement.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_measurement.h"
#include "initrd_fixture.h"

namespace {

using uefi_fake::FakeMeasurement;

// The record as the TCG2 protocol's event layout has it, written out byte
// by byte.
std::vector<u8> tagged_event(u32 index, u32 tag, const std::string& text) {
  std::vector<u8> bytes;
  // Values go out low byte first whatever the host's byte order, so a size of 39 in 4 bytes
  // becomes 27 00 00 00 in hex.
  auto put = [&](u64 value, int width) {
    for (int i = 0; i < width; ++i) bytes.push_back(u8(value >> (8 * i)));
  };
  // The extra 1 counts the terminating zero that is pushed after the characters; "Korvo initrd"
  // has 12 characters and a length of 13.
  const u32 length = static_cast<u32>(text.size() + 1);
  // The 26 fixed bytes are 4 for this size, 14 of header, 4 of tag and 4 of text length, so a
  // 13-byte text gives 39.
  put(26 + length, 4);  // size of the whole record
  // The header counts its own size field: 4 + 2 + 4 + 4 = 14. The leading record size is not part
  // of it.
  put(14, 4);           // header size
  put(1, 2);            // header version
  put(index, 4);
  put(6, 4);  // EV_EVENT_TAG
  put(tag, 4);
  put(length, 4);
  for (char c : text) bytes.push_back(static_cast<u8>(c));
  bytes.push_back(0);
  return bytes;
}

class MeasurementTest : public initrd_test::StubTest {};

TEST_P(MeasurementTest, TaggedEventsIntoPcr9) {
  struct Case {
    u32 event;
    std::vector<u8> record;
  };
  const std::vector<Case> cases = {
      {BOOT_EVENT_INITRD, tagged_event(9, 0x8f3b22ec, "Korvo initrd")},
      {BOOT_EVENT_LOAD_OPTIONS,
       tagged_event(9, 0x8f3b22ed, "LOADED_IMAGE::LoadOptions")},
  };
  FakeMeasurement tpm(fw(), FakeMeasurement::Kind::tcg2);
  FakeMeasurement cc(fw(), FakeMeasurement::Kind::cc);
  // The register is mapped so that this protocol could take the event. Without the mapping it
  // would refuse anyway, and its empty list below would not prove that TCG2 was preferred.
  cc.mr_index[9] = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    // Both cases share one fake, so the list is emptied for the size check to count this case's
    // call alone.
    tpm.extends.clear();
    // The address needs more than 32 bits, so a truncation on the way to the protocol would show
    // at either firmware width.
    const u64 data = 0x12345678abcull;
    EXPECT_EQ(record_boot_measurement(data, 4000, c.event), EFI_SUCCESS);
    ASSERT_EQ(tpm.extends.size(), 1u);
    EXPECT_EQ(tpm.extends[0].flags, 0u);
    EXPECT_EQ(tpm.extends[0].data, data);
    EXPECT_EQ(tpm.extends[0].length, 4000u);
    EXPECT_EQ(tpm.extends[0].event, c.record);
  }
  // These literal sizes check the helper itself, since a wrong fixed part would otherwise only be
  // compared with itself: 26 + 13 = 39 and 26 + 26 = 52.
  EXPECT_EQ(tagged_event(9, 0, "Korvo initrd").size(), 39u);
  EXPECT_EQ(tagged_event(9, 0, "LOADED_IMAGE::LoadOptions").size(), 52u);
  // TCG2 is preferred; the record was given back.
  EXPECT_TRUE(cc.extends.empty());
  EXPECT_EQ(new_output(), "");
}

// PCR 9 maps to register 3 here, and the record must carry 3 in its index field. Tag and text stay
// those of the TCG2 record.
TEST_P(MeasurementTest, ConfidentialComputingRegisterInPlaceOfThePcr) {
  FakeMeasurement cc(fw(), FakeMeasurement::Kind::cc);
  cc.mr_index[9] = 3;
  EXPECT_EQ(record_boot_measurement(0x1000, 10, BOOT_EVENT_INITRD),
            EFI_SUCCESS);
  ASSERT_EQ(cc.extends.size(), 1u);
  EXPECT_EQ(cc.extends[0].event, tagged_event(3, 0x8f3b22ec, "Korvo initrd"));
}

// The first three cases fail at successive steps and print the status they return. With no
// protocol at all, the status comes back without a warning.
TEST_P(MeasurementTest, FailuresWarnAndAreReturned) {
  enum class Fails { map, pool, extend, no_protocol };
  struct Case {
    Fails fails;
    efi_status_t status;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {Fails::map, EFI_INVALID_PARAMETER,
       "EFI stub: WARNING: Failed to measure data for event 1: "
       "0x8000000000000002\n"},
      {Fails::pool, EFI_OUT_OF_RESOURCES,
       "EFI stub: WARNING: Failed to measure data for event 1: "
       "0x8000000000000009\n"},
      {Fails::extend, EFI_DEVICE_ERROR,
       "EFI stub: WARNING: Failed to measure data for event 1: "
       "0x8000000000000007\n"},
      {Fails::no_protocol, EFI_UNSUPPORTED, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fails));
    restart();
    std::optional<FakeMeasurement> cc;
    if (c.fails != Fails::no_protocol) {
      cc.emplace(fw(), FakeMeasurement::Kind::cc);
      // Leaving PCR 9 unmapped is what makes the mapping step fail with EFI_INVALID_PARAMETER.
      if (c.fails != Fails::map) cc->mr_index[9] = 2;
      if (c.fails == Fails::extend) cc->extend_status = EFI_DEVICE_ERROR;
    }
    if (c.fails == Fails::pool)
      fw().services.AllocatePool = [](u32, u64, void**) {
        return EFI_OUT_OF_RESOURCES;
      };
    EXPECT_EQ(record_boot_measurement(0x1000, 10, BOOT_EVENT_LOAD_OPTIONS),
              c.status);
    EXPECT_EQ(new_output(), c.printed);
    // A failure in mapping or allocation must end the call before the protocol is asked to extend.
    // The extend case is left out because there the protocol is reached.
    if (cc && c.fails != Fails::extend) {
      EXPECT_TRUE(cc->extends.empty());
    }
  }
}

UEFI_FAKE_BOTH_WIDTHS(MeasurementTest);

}  // namespace
