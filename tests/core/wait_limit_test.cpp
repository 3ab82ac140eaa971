// Every wait for the scanner has a limit, and a transfer that fails says so
// at once: a silent run against a scanner that stops at a chosen point ends
// within the stall limit with one log line naming what did not come, the
// exit code of where it stopped, and backup.dmp as it was.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "sequence_support.h"

namespace nimbrel::testing {
namespace {

constexpr int kLimitMs = 2000;
// The watch looks twice a second; a failed transfer is named a second after
// it (a removal would have shown by then); the close takes its timer period.
constexpr std::int64_t kEndsWithinMs = kLimitMs + 500 + 1000 + 1100 + 1000;

struct SilentWaitHarness : SimUsbHarness {
  SilentWaitHarness() {
    args.push_back("-S");
    sequenceStallLimitMs = kLimitMs;
  }
};

enum class Fault {
  SilentFromStart,      // never greets
  ReadFailsAtGreeting,  // the greeting's read ends with an error status
  GuiSendsNeverEnd,     // the GUI upload's sends are taken and never end
  GuiSendFails,         // a send of the GUI upload ends with an error status
  SolutionSendsNeverEnd,
};

struct WaitCase {
  const char* name;
  Fault fault;
  const char* line;
  int exitCode;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

const WaitCase kCases[] = {
    {"SilentFromStart", Fault::SilentFromStart, "no greeting from the scanner", app::kExitNoScanner},
    {"ReadFailsAtGreeting", Fault::ReadFailsAtGreeting, "a USB read from the scanner failed", app::kExitNoScanner},
    {"GuiSendsNeverEnd", Fault::GuiSendsNeverEnd,
     "the scanner took no data for 2 s during stage 2 of 5 (GUI resources)", app::kExitSequenceStopped},
    {"GuiSendFails", Fault::GuiSendFails, "a USB send to the scanner failed during stage 2 of 5 (GUI resources)",
     app::kExitSequenceStopped},
    {"SolutionSendsNeverEnd", Fault::SolutionSendsNeverEnd,
     "the scanner took no data for 2 s during stage 3 of 5 (solution)", app::kExitSequenceStopped},
};

class WaitLimits : public ::testing::TestWithParam<WaitCase> {};

TEST_P(WaitLimits, SilentRunEndsWithinTheLimitNamingWhatDidNotCome) {
  const WaitCase& c = GetParam();
  SilentWaitHarness h;
  if (c.fault == Fault::SilentFromStart || c.fault == Fault::ReadFailsAtGreeting) {
    h.scanner.Configure([](sim::Options& o) { o.silent = true; });
  }
  auto& f = h.Start();
  const std::string backup = platform::JoinPath(f.paths().DataDir(), "backup.dmp");
  std::optional<std::vector<std::uint8_t>> backupAtFault;
  std::int64_t faultAt = -1;
  const auto noteFault = [&] {
    if (faultAt >= 0) return false;
    faultAt = h.loop.NowMs();
    backupAtFault = platform::ReadWholeFile(backup);
    return true;
  };
  // The simulator's link hooks stay in place; the faults come after them.
  const auto simReadArmed = h.usb->onReadArmed;
  const auto simSend = h.usb->onSend;
  h.usb->onReadArmed = [&, simReadArmed] {
    if (simReadArmed) simReadArmed();
    if (c.fault == Fault::SilentFromStart && noteFault()) return;
    if (c.fault == Fault::ReadFailsAtGreeting && noteFault()) {
      h.loop.Post([&] { h.usb->OnReadError(2, -1); });
    }
  };
  const std::int32_t stage =
      c.fault == Fault::SolutionSendsNeverEnd ? update::ModeSolution : update::ModeGuiResources;
  h.usb->onSend = [&, simSend](const std::uint8_t* bytes, std::size_t size) {
    if (simSend) simSend(bytes, size);
    if (c.fault != Fault::GuiSendsNeverEnd && c.fault != Fault::GuiSendFails &&
        c.fault != Fault::SolutionSendsNeverEnd) {
      return;
    }
    if (f.updateStage != stage || !noteFault()) return;
    h.usb->completeSends = false;
    if (c.fault == Fault::GuiSendFails) h.loop.Post([&] { h.usb->OnSendError(1, -1); });
  };

  ASSERT_TRUE(h.loop.RunUntil([&] { return f.Closed(); }, 600000)) << "the silent run did not end";
  ASSERT_GE(faultAt, 0) << "the fault never came into play";
  EXPECT_LE(h.loop.NowMs() - faultAt, kEndsWithinMs) << "the run ended too long after the fault";
  EXPECT_EQ(std::count(h.echoed.begin(), h.echoed.end(), std::string(c.line)), 1) << c.line;
  EXPECT_EQ(h.loop.ExitCode(), c.exitCode);
  EXPECT_NE(f.runReason.find(c.fault == Fault::SilentFromStart || c.fault == Fault::ReadFailsAtGreeting
                                 ? std::string(c.line)
                                 : std::string("stopped at stage ")),
            std::string::npos)
      << f.runReason;
  EXPECT_EQ(platform::ReadWholeFile(backup), backupAtFault) << "backup.dmp changed after the fault";
  EXPECT_FALSE(h.usb->Active());
}

INSTANTIATE_TEST_SUITE_P(Faults, WaitLimits, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WaitCase>& i) { return std::string(i.param.name); });

TEST(WaitLimits, ZeroMeansNoLimit) {
  SilentWaitHarness h;
  h.sequenceStallLimitMs = 0;
  h.scanner.Configure([](sim::Options& o) { o.silent = true; });
  auto& f = h.Start();
  h.loop.RunFor(30 * 60 * 1000);
  EXPECT_FALSE(f.Closed());
  EXPECT_TRUE(f.awaitingGreeting);
  EXPECT_TRUE(h.usb->Active());
}

TEST(WaitLimits, AnOperatorsRunKeepsTheWindowAndSaysItInTheLog) {
  SimUsbHarness h;
  h.sequenceStallLimitMs = kLimitMs;
  h.scanner.Configure([](sim::Options& o) { o.silent = true; });
  auto& f = h.StartConnected();
  h.loop.RunFor(kLimitMs + 1000);
  EXPECT_TRUE(h.Logged("no greeting from the scanner"));
  EXPECT_FALSE(h.usb->Active());
  EXPECT_FALSE(f.Closed());
  EXPECT_TRUE(h.dialogs.Messages().empty()) << "no update was running";
}

TEST(WaitLimits, AReadErrorOfARemovalIsNotNamed) {
  SimUsbHarness h;
  h.sequenceStallLimitMs = kLimitMs;
  auto& f = h.StartConnected();
  ASSERT_TRUE(h.usb->Active());
  // The removal fails the read under way, and closes the link right after.
  h.usb->OnReadError(2, -1);
  h.usb->Remove();
  h.loop.RunFor(3000);
  EXPECT_TRUE(h.Logged("USB Disconnected"));
  EXPECT_FALSE(h.Logged("a USB read from the scanner failed"));
  EXPECT_FALSE(f.Closed());
}

}  // namespace
}  // namespace nimbrel::testing
