// "--stall-limit SECONDS" on the command line.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/Environment.h"

namespace nimbrel::testing {
namespace {

// Each case pairs a command line with the stall limit in milliseconds it should yield, or with
// whether parsing must report an error; limitMs is only compared when error is false.
struct OptionCase {
  std::vector<std::string> args;
  std::optional<int> limitMs;
  bool error;
};

// Seconds become milliseconds (2 gives 2000, 86400 gives 86400000); a missing, empty, negative,
// suffixed or above-86400 value must set the error text instead.
TEST(StallLimitOption, IsReadInWholeSecondsAndRefusedWhenMalformed) {
  const OptionCase cases[] = {
      {{"nimbrel-updater"}, std::nullopt, false},
      {{"nimbrel-updater", "--stall-limit", "2"}, 2000, false},
      {{"nimbrel-updater", "--stall-limit=0"}, 0, false},
      {{"nimbrel-updater", "--stall-limit", "86400"}, 86400000, false},
      {{"nimbrel-updater", "--stall-limit"}, std::nullopt, true},
      {{"nimbrel-updater", "--stall-limit", "-1"}, std::nullopt, true},
      {{"nimbrel-updater", "--stall-limit", "2s"}, std::nullopt, true},
      {{"nimbrel-updater", "--stall-limit="}, std::nullopt, true},
      {{"nimbrel-updater", "--stall-limit", "86401"}, std::nullopt, true},
  };
  for (const OptionCase& c : cases) {
    const app::DevelopmentOptions o = app::ParseDevelopmentOptions(c.args);
    // Labels each failure with the option and its value, or "none" when only the program name is
    // given.
    const std::string shown = c.args.size() > 1 ? c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : "") : "none";
    EXPECT_EQ(!o.error.empty(), c.error) << shown << ": " << o.error;
    if (!c.error) {
      EXPECT_EQ(o.stallLimitMs, c.limitMs) << shown;
    }
  }
}

TEST(StallLimitOption, HelpNamesItWithinEightyColumns) {
  const std::string text = app::UsageText();
  const auto at = text.find("  --stall-limit SECONDS");
  ASSERT_NE(at, std::string::npos);
  const auto end = text.find('\n', at);
  // The help line, measured from its two leading spaces to its newline, must fit within 80
  // columns.
  EXPECT_LE(end - at, 80u);
}

}  // namespace
}  // namespace nimbrel::testing
