// Two builds from the same inputs give the same bytes: the packer and the
// image builder rerun into fresh directories reproduce the build's payload
// and image exactly.
#include <gtest/gtest.h>

#include "image_test_support.h"
#include "image_version.h"

using namespace imagetest;

TEST(Reproducible, PackerAndBuilderGiveIdenticalBytes) {
  const std::string dir = temp_dir("repro");
  std::vector<std::vector<u8>> payloads, images;
  for (int i = 0; i < 2; ++i) {
    const std::string d = dir + "/" + std::to_string(i);
    run("mkdir -p " + d);
    CommandResult r = run(std::string(PAYLOAD_PACK) + " --core " +
                          KERNEL_CORE_PATH + " --out " + d + "/payload.gz");
    ASSERT_EQ(r.status, 0) << r.output;
    payloads.push_back(read_bytes(d + "/payload.gz"));
    r = run(std::string(IMAGE_BUILD) + " --setup " + SETUP_BIN + " --stub " +
            BOOTSTUB_ELF + " --version-text '" + IMAGE_VERSION_TEXT +
            "' --out " + d + "/bootimage");
    ASSERT_EQ(r.status, 0) << r.output;
    images.push_back(read_bytes(d + "/bootimage"));
  }
  EXPECT_EQ(payloads[0], payloads[1]);
  EXPECT_EQ(payloads[0], read_bytes(PAYLOAD_GZ));
  EXPECT_EQ(images[0], images[1]);
  if (!IMAGE_SIGNED) {
    EXPECT_EQ(images[0], read_bytes(BOOTIMAGE_PATH));
  }
  run("rm -rf '" + dir + "'");
}
