// The command line as the program checks it before the window starts:
// unknown arguments, -H without -S, the options' values, and --help.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/Environment.h"
#include "app/ExitCodes.h"

namespace nimbrel::testing {
namespace {

using app::ParseDevelopmentOptions;
using Args = std::vector<std::string>;

// Each case is a whole argument vector, program path first, with the exact error text it must
// give; an empty error means the line is accepted.
struct ArgsCase {
  Args args;
  std::string error;  // empty: accepted
};

class CommandLine : public ::testing::TestWithParam<ArgsCase> {};

// Runs ParseDevelopmentOptions on one case and compares its error text with the expected one.
TEST_P(CommandLine, AcceptsWhatItKnowsAndNamesWhatItDoesNot) {
  const ArgsCase& c = GetParam();
  const app::DevelopmentOptions o = ParseDevelopmentOptions(c.args);
  EXPECT_EQ(o.error, c.error);
  // The unknownOption flag must be set exactly when the error starts with "unknown option". Errors
  // of another kind leave it false: {"nimbrel-updater", "--usbip"} gives "--usbip needs
  // HOST[:PORT]", and there the flag stays false.
  EXPECT_EQ(o.unknownOption, c.error.rfind("unknown option", 0) == 0);
}

// The cases show the parser's rules: argv[0] is skipped, and "-s" and "-h" count as "-S" and "-H".
// Long options match exactly, so "--CONNECT" and "--connect=yes" are refused. Short flags are
// never combined, so "-SH" is one unknown option.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(
        ArgsCase{{"nimbrel-updater"}, ""}, ArgsCase{{"nimbrel-updater", "-S"}, ""},
        ArgsCase{{"nimbrel-updater", "-s", "-h"}, ""}, ArgsCase{{"nimbrel-updater", "-H", "-S"}, ""},
        ArgsCase{{"nimbrel-updater", "--connect"}, ""},
        ArgsCase{{"nimbrel-updater", "-S", "--allow-stand-in-images"}, ""},
        ArgsCase{{"nimbrel-updater", "--usbip", "127.0.0.1:3240", "--ethernet=localhost"}, ""},
        // The program path is not an option, whatever it is called.
        ArgsCase{{"--weird-name"}, ""},
        ArgsCase{{"nimbrel-updater", "--bogus"}, "unknown option '--bogus'"},
        ArgsCase{{"nimbrel-updater", "-S", "x"}, "unknown option 'x'"},
        ArgsCase{{"nimbrel-updater", "-SH"}, "unknown option '-SH'"},
        ArgsCase{{"nimbrel-updater", "-platform", "offscreen"}, "unknown option '-platform'"},
        ArgsCase{{"nimbrel-updater", "--connect=yes"}, "unknown option '--connect=yes'"},
        ArgsCase{{"nimbrel-updater", "--CONNECT"}, "unknown option '--CONNECT'"},
        ArgsCase{{"nimbrel-updater", "-H"}, "a hidden window (-H) needs -S"},
        ArgsCase{{"nimbrel-updater", "-h", "--connect"}, "a hidden window (-H) needs -S"},
        ArgsCase{{"nimbrel-updater", "--usbip"}, "--usbip needs HOST[:PORT]"},
        // A value is taken as a value, not looked at as an option.
        ArgsCase{{"nimbrel-updater", "--ethernet", "-S"}, ""}));

// allowStandInImages is set only when its option is on the line; without it the field stays false.
TEST(CommandLine, TheAllowOptionIsRead) {
  EXPECT_TRUE(ParseDevelopmentOptions({"x", "-S", "--allow-stand-in-images"}).allowStandInImages);
  EXPECT_FALSE(ParseDevelopmentOptions({"x", "-S"}).allowStandInImages);
}

// Checks the usage text's layout: no line is wider than 80 columns, and each option starts a line
// after two spaces of indent and is followed by a space.
TEST(Usage, EveryOptionIsListedInLinesOfAtMost80Columns) {
  const std::string text = app::UsageText();
  std::istringstream lines(text);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    ++n;
    EXPECT_LE(line.size(), 80u) << "line " << n << ": " << line;
  }
  for (const char* option : {"-S", "-H", "--ethernet HOST[:PORT]", "--usbip HOST[:PORT]", "--connect",
                             "--allow-stand-in-images", "--help", "--version"}) {
    EXPECT_NE(text.find("\n  " + std::string(option) + " "), std::string::npos) << option;
  }
  // Every row of kExitCodeTable must be listed as a line of its own, indented by two spaces, with
  // two spaces after the code.
  for (const app::ExitCodeMeaning& row : app::kExitCodeTable) {
    EXPECT_NE(text.find("\n  " + std::to_string(row.code) + "  "), std::string::npos) << row.code;
  }
  // rfind with position 0 only matches at the start, so this is a prefix test: the full usage
  // begins with the short usage.
  EXPECT_EQ(text.rfind(app::ShortUsage(), 0), 0u);
  // A help of several lines goes on under its first line, every line whole.
  EXPECT_NE(text.find("  --capture FILE           write every USB transfer of the session to FILE\n"
                      "                           (pcap, for Wireshark); it holds the unit's System\n"),
            std::string::npos);
  // Continuation lines are indented by 27 spaces, so they line up under the help column of the
  // option above.
  EXPECT_NE(text.find("\n                           firmware sent\n"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::testing
