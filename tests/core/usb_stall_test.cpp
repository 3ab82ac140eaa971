// A pipe the scanner stalls, over the real USB component and engine and the
// scripted driver, on the virtual clock: a first stalled read is cleared and
// armed again and the link goes on; a second transfer error soon after it,
// any other failure, or a stalled send is named once and closes the link.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "UsbEngineHarness.h"
#include "UsbHarness.h"

namespace nimbrel::testing {
namespace {

using namespace protocol;

// Channel 1 (OUT) is pipe 0, channel 2 (IN) pipe 1.
constexpr unsigned kOutPipe = 0;
constexpr unsigned kInPipe = 1;
constexpr const char* kReadArmedAgain = "USB read on channel 2 stalled: pipe cleared, read armed again";
constexpr const char* kReadFailed = "a USB read from the scanner failed";
constexpr const char* kSendFailed = "a USB send to the scanner failed";
// Past the moment a failed transfer is named (a second after it).
constexpr int kNamedWithinMs = 1500;

struct StallRig : UsbEngineHarness {
  app::TfrmMain& ConnectAndGreet() {
    auto& f = Start();
    f.ConnectClick(&f.Connect);
    loop.ProcessMessages();
    EXPECT_TRUE(driver.Complete(kInPipe, usb::kErrorSuccess, 512, Bytes(MakeGreeting())));
    loop.ProcessMessages();
    return f;
  }
  std::vector<ScriptedDriver::Transfer> PendingReads() const {
    std::vector<ScriptedDriver::Transfer> reads;
    for (const auto& t : driver.Pending())
      if (t.in) reads.push_back(t);
    return reads;
  }
  // The pending read ends with an error; the device reports `usbd` for it.
  void FailRead(std::uint32_t usbd) {
    driver.SetUsbdStatus(scanner.path, usbd);
    ASSERT_TRUE(driver.Complete(kInPipe, usb::kErrorGenFailure, 0)) << "no read was pending";
    loop.ProcessMessages();
  }
  // A frame of the scanner's reaches the dispatcher.
  void Answer(app::TfrmMain& f) {
    f.replyCount = 0;
    Frame reply = MakeGreeting();
    FrameView(reply).setMagic(kMagicSYS);
    ASSERT_TRUE(driver.Complete(kInPipe, usb::kErrorSuccess, 512, Bytes(reply))) << "no read was pending";
    loop.ProcessMessages();
    EXPECT_EQ(f.replyCount, 1) << "the answer after the stall was not dispatched";
    EXPECT_EQ(f.systemInfoCopy, reply);
  }
  long Count(const std::string& line) const { return std::count(Log().begin(), Log().end(), line); }
  long TraceCount(const std::string& text) const {
    const auto lines = trace.Lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
};

TEST(UsbStall, AStalledReadIsClearedArmedAgainAndTheNextAnswerDispatched) {
  StallRig h;
  auto& f = h.ConnectAndGreet();
  ASSERT_EQ(h.PendingReads().size(), 1u);

  h.FailRead(usb::USBD_STATUS_STALL_PID);

  // The halt was cleared on the IN pipe, on the UI thread ...
  const auto cleared = h.driver.ClearedHalts();
  ASSERT_EQ(cleared.size(), 1u) << "the stalled pipe was not cleared";
  EXPECT_EQ(cleared[0].pipe, kInPipe);
  EXPECT_EQ(cleared[0].device, h.scanner.path);
  EXPECT_EQ(cleared[0].thread, std::this_thread::get_id());
  // ... and a 512-byte read waits on it again where the dispatcher left off.
  const auto reads = h.PendingReads();
  ASSERT_EQ(reads.size(), 1u) << "the read was not armed again";
  EXPECT_EQ(reads[0].pipe, kInPipe);
  EXPECT_EQ(reads[0].length, 512u);
  EXPECT_EQ(reads[0].buffer, f.receivePosition);
  EXPECT_EQ(h.TraceCount(kReadArmedAgain), 1);

  // Long past the moment a failure would be named: none was, the link stays.
  h.loop.RunFor(kNamedWithinMs);
  EXPECT_EQ(h.Count(kReadFailed), 0);
  EXPECT_TRUE(f.usb->Active());
  EXPECT_FALSE(h.Logged("USB Disconnected"));

  h.Answer(f);
  EXPECT_EQ(h.PendingReads().size(), 1u);
  EXPECT_EQ(h.driver.ClearedHalts().size(), 1u);
}

// Two transfer errors in a row on one link, `gapMs` apart: the first a stalled
// read, the second as the case says.
struct SecondErrorCase {
  const char* name;
  int gapMs;
  std::uint32_t secondUsbd;
  bool survives;
  std::size_t clears;
};

void PrintTo(const SecondErrorCase& c, std::ostream* os) { *os << c.name; }

const SecondErrorCase kSecondErrors[] = {
    {"StallSoonAfter", 500, usb::USBD_STATUS_STALL_PID, false, 1},
    {"StallJustInsideTheTime", 1900, usb::USBD_STATUS_STALL_PID, false, 1},
    {"OtherErrorSoonAfter", 500, usb::USBD_STATUS_REQUEST_FAILED, false, 1},
    {"StallLaterOn", 2500, usb::USBD_STATUS_STALL_PID, true, 2},
};

class UsbStallSecondError : public ::testing::TestWithParam<SecondErrorCase> {};

TEST_P(UsbStallSecondError, SoonAfterAStallClosesTheLinkNamingTheFailureOnce) {
  const SecondErrorCase& c = GetParam();
  StallRig h;
  auto& f = h.ConnectAndGreet();
  h.FailRead(usb::USBD_STATUS_STALL_PID);
  ASSERT_EQ(h.PendingReads().size(), 1u) << "the first stall was not survived";
  h.loop.RunFor(c.gapMs);
  h.FailRead(c.secondUsbd);
  h.loop.RunFor(kNamedWithinMs);

  EXPECT_EQ(h.driver.ClearedHalts().size(), c.clears);
  EXPECT_EQ(h.TraceCount(kReadArmedAgain), static_cast<long>(c.clears));
  if (c.survives) {
    EXPECT_EQ(h.Count(kReadFailed), 0);
    EXPECT_TRUE(f.usb->Active());
    h.Answer(f);
  } else {
    EXPECT_EQ(h.Count(kReadFailed), 1) << "the failure was not named once";
    EXPECT_FALSE(f.usb->Active()) << "the link stayed open";
    EXPECT_TRUE(h.PendingReads().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, UsbStallSecondError, ::testing::ValuesIn(kSecondErrors),
                         [](const ::testing::TestParamInfo<SecondErrorCase>& i) { return std::string(i.param.name); });

// What is not a survivable stall keeps the failure path: named once, link
// closed; a stalled send's pipe is cleared all the same.
struct FailureCase {
  const char* name;
  bool send;
  std::uint32_t usbd;
  std::vector<unsigned> clearedPipes;
  const char* line;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

const FailureCase kFailures[] = {
    {"ReadFailedOtherwise", false, usb::USBD_STATUS_REQUEST_FAILED, {}, kReadFailed},
    {"ReadWithoutAUsbdStatus", false, usb::USBD_STATUS_SUCCESS, {}, kReadFailed},
    {"SendStalled", true, usb::USBD_STATUS_STALL_PID, {kOutPipe}, kSendFailed},
    {"SendFailedOtherwise", true, usb::USBD_STATUS_DEV_NOT_RESPONDING, {}, kSendFailed},
};

class UsbStallFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(UsbStallFailure, IsNamedOnceAndClosesTheLink) {
  const FailureCase& c = GetParam();
  StallRig h;
  auto& f = h.ConnectAndGreet();
  if (c.send) {
    h.driver.completeWrites = false;
    f.WriteRegister(265, 0);
    h.driver.SetUsbdStatus(h.scanner.path, c.usbd);
    ASSERT_TRUE(h.driver.Complete(kOutPipe, usb::kErrorGenFailure, 0)) << "no send was pending";
    h.loop.ProcessMessages();
  } else {
    h.FailRead(c.usbd);
  }
  h.loop.RunFor(kNamedWithinMs);

  std::vector<unsigned> cleared;
  for (const auto& halt : h.driver.ClearedHalts()) cleared.push_back(halt.pipe);
  EXPECT_EQ(cleared, c.clearedPipes);
  EXPECT_EQ(h.TraceCount(kReadArmedAgain), 0);
  EXPECT_EQ(h.Count(c.line), 1) << "the failure was not named once";
  EXPECT_FALSE(f.usb->Active()) << "the link stayed open";
}

INSTANTIATE_TEST_SUITE_P(Cases, UsbStallFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& i) { return std::string(i.param.name); });

// A pipe whose halt cannot be cleared is a failed read like any other.
TEST(UsbStall, AHaltThatCannotBeClearedClosesTheLink) {
  StallRig h;
  auto& f = h.ConnectAndGreet();
  h.driver.SetFailure(h.scanner.path, "clear-halt", usb::kErrorGenFailure);
  h.FailRead(usb::USBD_STATUS_STALL_PID);
  h.loop.RunFor(kNamedWithinMs);
  EXPECT_TRUE(h.driver.ClearedHalts().empty());
  EXPECT_EQ(h.TraceCount(kReadArmedAgain), 0);
  EXPECT_EQ(h.Count(kReadFailed), 1);
  EXPECT_FALSE(f.usb->Active());
}

}  // namespace
}  // namespace nimbrel::testing
