// The extraction driver with an unpacker that fails without a word of its
// own (as a failed inflater reset does): the failure value is never taken
// for an entry, the driver halts with its own message instead.
#include "extract_fixture.h"
#include "unpack_core.h"

extern "C" u64 unpack_core_image(u8*, u64, unpack_error_fn) {
  return UNPACK_FAILED;
}

namespace {

using console_test::Halted;
using extract_test::Extract;

TEST_F(Extract, SilentUnpackFailureHaltsWithTheDriversMessage) {
  EXPECT_THROW(run(), Halted);
  EXPECT_TRUE(
      com1.tx.ends_with("Decompressing Korvo... No EFI environment "
                        "detected.\r\n\r\n\r\nKernel decompression "
                        "failed\r\n\r\n -- System halted"))
      << com1.tx;
  EXPECT_EQ(com1.tx.find("Booting the kernel"), std::string::npos);
}

}  // namespace
