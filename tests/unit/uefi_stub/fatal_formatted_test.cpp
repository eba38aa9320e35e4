// fatal_formatted: the formatted text, without one final line feed and cut
// to the buffer, stops the machine through the early console.
#include "fatal_formatted.h"

#include <gtest/gtest.h>

#include <string>

#include "console_models.h"

namespace {

using console_test::Halted;

class FatalFormattedTest : public console_test::ConsoleFixture {};

TEST_F(FatalFormattedTest, FormatsDropsOneLineFeedAndHalts) {
  struct Case {
    std::string fmt;
    int value;
    std::string shown;
  };
  const std::string long_text(2000, 'x');
  const Case cases[] = {
      {"bad value %d\n", 7, "bad value 7"},
      {"two\n\n", 0, "two\r\n"},
      {"none %d", 1, "none 1"},
      {long_text + "%d", 5, std::string(1023, 'x')},
  };
  serial_on();
  for (const Case& c : cases) {
    com1.tx.clear();
    EXPECT_THROW(fatal_formatted(c.fmt.c_str(), c.value), Halted);
    EXPECT_EQ(com1.tx, "\r\n\r\n" + c.shown + "\r\n\r\n -- System halted");
  }
}

}  // namespace
