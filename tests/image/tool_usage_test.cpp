// The build's host programs on their command line: --help prints the usage
// on stdout and exits 0; an option a program does not know prints the
// usage on stderr and exits 2.
#include <gtest/gtest.h>

#include "image_test_support.h"

using namespace imagetest;

namespace {

// What the program writes to one stream (the other is dropped).
CommandResult stream_of(const std::string& command, bool errors) {
  return run("(" + command + (errors ? " 2>&1 >/dev/null)" : " 2>/dev/null)"));
}

TEST(ToolUsage, HelpOnStdoutAndBadOptionsOnStderr) {
  const std::string programs[] = {PAYLOAD_PACK, IMAGE_BUILD, IMAGE_SIGN,
                                  MODFINAL,     MODHOST_CLI, INAT_GEN};
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    const std::string usage =
        "usage: " + program.substr(program.rfind('/') + 1) + " ";
    CommandResult out = stream_of(program + " --help", false);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.output.rfind(usage, 0), 0u) << out.output;
    EXPECT_EQ(stream_of(program + " --help", true).output, "");

    CommandResult err = stream_of(program + " --no-such-option", true);
    EXPECT_EQ(err.status, 2);
    EXPECT_NE(err.output.find(usage), std::string::npos) << err.output;
    EXPECT_EQ(stream_of(program + " --no-such-option", false).output, "");
  }
}

}  // namespace
