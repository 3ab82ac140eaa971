// What happens on a service PC, over the real USB link, transfer engine and
// libusb backend, with scanners emulated under umockdev: two scanners on one
// PC, and a scanner that leaves and comes back (as after a restart into new
// firmware) with its own serial or with another.
//
// Every wait is bounded: the loop's waits in virtual time, with its real-time
// settle limit lowered; waits on libusb's own threads by a real-time poll.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "core/UsbHarness.h"
#include "usb/EmulatedUsb.h"
#include "usb/LibusbDriver.h"
#include "usb/NcDevice.h"
#include "usb/TNcBulkUSB.h"

namespace nimbrel::testing {
namespace {

constexpr std::uint8_t kOut = 0x01;  // channel 1
constexpr std::uint8_t kIn = 0x82;   // channel 2
constexpr const char* kFirstUnit = "00000000051B";
constexpr const char* kSecondUnit = "00000000051D";

// Polls in real time for what another thread brings about.
bool WithinSeconds(const std::function<bool()>& done, int seconds = 3) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<std::uint8_t> ConnectRequest() {
  protocol::Frame request{};
  protocol::FrameView(request).setMagic(protocol::kMagicSoF);
  return Bytes(request);
}

// A connect request of a later connection: the window rewrites only these
// fields of its frame buffer, the rest still holds the last frame there.
::testing::AssertionResult IsConnectRequest(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() != protocol::kFrameSize) return ::testing::AssertionFailure() << bytes.size() << " bytes";
  protocol::Frame frame{};
  std::copy(bytes.begin(), bytes.end(), frame.begin());
  const auto view = protocol::FrameView(frame);
  if (view.magic() != protocol::kMagicSoF || view.value() != 0 || view.transferLength() != 0) {
    return ::testing::AssertionFailure() << "magic " << view.magic() << ", value " << view.value()
                                         << ", transfer length " << view.transferLength();
  }
  return ::testing::AssertionSuccess();
}

// The window over libusb, wired as the program wires it: the link takes the
// command line's --serial and writes its operator lines into the window's
// log. Teardown as in scanner_window_test.cpp: window, loop, parked workers,
// link layer, driver, then the testbed.
struct FieldRig {
  Harness h;
  EmulatedUsb usb;
  std::unique_ptr<usb::Driver> driver;
  std::shared_ptr<usb::UsbLayer> layer;
  usb::TNcBulkUSB* link = nullptr;
  std::vector<std::string> operatorLines;

  FieldRig() : usb(&h.loop.inFlight()) {
    h.loop.SetSettleTimeout(std::chrono::seconds(3));
    usb::DriverOptions options;
    options.inFlight = &h.loop.inFlight();
    options.trace = &h.trace;
    driver = usb::MakeLibusbDriver(options);
    layer = std::make_shared<usb::UsbLayer>(*driver, &h.trace);
    h.makeUsb = [this](const std::string& unitId1, const std::string& unitId2) {
      auto made = std::make_unique<usb::TNcBulkUSB>(layer, h.loop, unitId1, unitId2);
      made->SetSerial(app::ParseDevelopmentOptions(h.args).serial);
      made->SetOperatorLog([this](const std::string& line) {
        operatorLines.push_back(line);
        if (h.form) h.form->LogLine(line);
      });
      link = made.get();
      return made;
    };
  }
  ~FieldRig() {
    h.form.reset();
    h.loop.Shutdown();
    layer->JoinParked();
    layer.reset();
    driver.reset();
  }

  // A scanner on a port of bus 1 that greets the first connect request it gets.
  EmulatedDevice& Scanner(const std::string& serial, const std::string& port, int address) {
    UsbDeviceProfile profile;
    profile.sysfsName = port;
    profile.address = address;
    profile.serial = serial;
    profile.strings[3] = serial;
    EmulatedDevice& device = usb.Add(profile);
    device.SetResponder([greeted = false](std::uint8_t endpoint, const std::vector<std::uint8_t>& bytes) mutable {
      std::vector<EmulatedDevice::Answer> answers;
      if (endpoint == kOut && bytes.size() == 512 && !greeted &&
          protocol::LoadU32(bytes.data()) == protocol::kMagicSoF) {
        greeted = true;
        answers.emplace_back(kIn, Bytes(MakeGreeting()));
      }
      return answers;
    });
    return device;
  }

  // Whether libusb lists the device at this path now.
  bool Lists(const std::string& path) {
    std::vector<std::string> paths;
    return driver->EnumerateDevicePaths(paths) && std::find(paths.begin(), paths.end(), path) != paths.end();
  }

  long Count(const std::string& line) const { return std::count(h.Log().begin(), h.Log().end(), line); }

  bool Boxed(const std::string& text) const {
    const auto& boxes = h.dialogs.Messages();
    return std::any_of(boxes.begin(), boxes.end(), [&](const ui::MessageBoxRequest& m) { return m.text == text; });
  }

  // Connect pressed with one scanner there: it is connected and greets.
  void ConnectAndGreet(app::TfrmMain& f) {
    f.ConnectClick(&f.Connect);
    ASSERT_TRUE(f.usb->Active()) << "Connect did not connect the scanner";
    ASSERT_TRUE(h.loop.RunUntil([&] { return h.Logged("scanner version:1.0.0.120"); }, 10000))
        << "no greeting logged after Connect";
  }

  // The connected scanner is unplugged while the window's read waits for it,
  // and libusb no longer lists it.
  void UnplugWhileConnected(EmulatedDevice& scanner, const std::string& path) {
    ASSERT_TRUE(WithinSeconds([&] { return scanner.PendingIn(kIn) > 0; }))
        << "no read of the window waits on channel 2";
    usb.Unplug(scanner);
    ASSERT_TRUE(h.loop.RunUntil([&] { return h.Logged("USB Disconnected"); }, 10000))
        << "the unplugged scanner's link did not close";
    ASSERT_TRUE(WithinSeconds([&] { return !Lists(path); })) << "libusb still lists " << path;
  }

  // A scanner is back on the port: libusb lists it and its arrival event has
  // reached the link (which takes no arrival by itself).
  void WaitUntilListed(const std::string& path) {
    ASSERT_TRUE(WithinSeconds([&] { return Lists(path); })) << "libusb does not list " << path;
    h.loop.RunFor(1000);
  }
};

// Two scanners on the PC: the operator chooses with --serial, never the
// enumeration order; the other one is not even opened.
TEST(FieldScenario, TwoScannersConnectOnlyTheOneChosenWithSerial) {
  const std::string firstPath = "usb:1-4:002:" + std::string(kFirstUnit);
  const std::string secondPath = "usb:1-5:003:" + std::string(kSecondUnit);
  struct Case {
    const char* serial;  // nullptr: no --serial
    int connected;       // -1 none, else 0 (first) or 1 (second)
  } const cases[] = {
      {nullptr, -1},
      {kSecondUnit, 1},
      {"00000000051b", 0},  // the unit ID, whatever its case
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial ? c.serial : "no --serial");
    FieldRig r;
    if (c.serial) r.h.args = {"nimbrel-updater", "--serial", c.serial};
    EmulatedDevice* scanners[2] = {&r.Scanner(kFirstUnit, "1-4", 2), &r.Scanner(kSecondUnit, "1-5", 3)};
    auto& f = r.h.Start();

    f.ConnectClick(&f.Connect);

    if (c.connected < 0) {
      EXPECT_FALSE(f.usb->Active());
      const std::string line = "two scanners attached: " + firstPath + ", " + secondPath + "; choose one with --serial";
      EXPECT_EQ(r.operatorLines, std::vector<std::string>{line});
      EXPECT_TRUE(r.h.Logged(line));
      EXPECT_TRUE(r.Boxed("can't connect Scanner"));
      r.h.loop.RunFor(3000);  // whatever timers would do meanwhile
      for (EmulatedDevice* scanner : scanners) {
        EXPECT_EQ(scanner->Opens(), 0) << scanner->profile().serial;
        EXPECT_TRUE(scanner->Written(kOut).empty()) << scanner->profile().serial;
        EXPECT_TRUE(scanner->Controls().empty()) << scanner->profile().serial;
      }
      EXPECT_FALSE(r.h.Logged("USB Connected"));
      EXPECT_EQ(r.link->ConnectedSerial(), "");
      EXPECT_EQ(r.h.loop.SettleTimeouts(), 0);
      continue;
    }

    EmulatedDevice& chosen = *scanners[c.connected];
    EmulatedDevice& other = *scanners[1 - c.connected];
    const std::string& chosenPath = c.connected ? secondPath : firstPath;
    const std::string& otherPath = c.connected ? firstPath : secondPath;
    ASSERT_TRUE(f.usb->Active());
    ASSERT_TRUE(r.h.loop.RunUntil([&] { return r.h.Logged("scanner version:1.0.0.120"); }, 10000))
        << "no greeting logged after Connect";
    EXPECT_TRUE(r.h.Logged("USB Connected"));
    EXPECT_TRUE(r.h.Logged("Greeting::normal unit"));
    EXPECT_TRUE(f.unitSupported);
    EXPECT_TRUE(r.operatorLines.empty());
    const auto written = chosen.Written(kOut);
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written[0], ConnectRequest());
    EXPECT_EQ(other.Opens(), 0);
    EXPECT_TRUE(other.Written(kOut).empty());
    EXPECT_TRUE(other.Controls().empty());
    EXPECT_EQ(r.link->ConnectedSerial(), chosen.profile().serial);
    EXPECT_EQ(r.link->ConnectedDevicePath(), chosenPath);
    EXPECT_TRUE(r.h.trace.Contains("connected:" + chosen.profile().serial));
    EXPECT_TRUE(r.h.trace.Contains("another scanner, not connected: " + otherPath + " (this run's scanner is " +
                                   c.serial + ")"));
    EXPECT_TRUE(r.h.dialogs.Messages().empty());
    EXPECT_EQ(r.h.loop.SettleTimeouts(), 0);
  }
}

// The scanner restarts (it leaves the bus and comes back at a new address,
// same port, same serial). Its arrival alone connects nothing; the update
// sequence's stage change reopens the link, and takes it.
TEST(FieldScenario, AScannerBackWithItsSerialIsReopenedAtTheStageChange) {
  FieldRig r;
  EmulatedDevice& before = r.Scanner(kFirstUnit, "1-4", 2);
  auto& f = r.h.Start();
  ASSERT_NO_FATAL_FAILURE(r.ConnectAndGreet(f));
  ASSERT_NO_FATAL_FAILURE(r.UnplugWhileConnected(before, "usb:1-4:002:00000000051B"));
  EXPECT_FALSE(f.usb->Active());

  EmulatedDevice& after = r.Scanner(kFirstUnit, "1-4", 5);
  ASSERT_NO_FATAL_FAILURE(r.WaitUntilListed("usb:1-4:005:00000000051B"));
  EXPECT_FALSE(f.usb->Active());
  EXPECT_EQ(after.Opens(), 0);

  // No stage runs (updateStage -1): the stage change reopens USB, waits for
  // the session and goes on to nothing.
  ASSERT_EQ(f.updateStage, -1);
  f.Timer1Timer(nullptr);

  EXPECT_TRUE(f.usb->Active());
  ASSERT_TRUE(r.h.loop.RunUntil([&] { return r.Count("USB Connected") == 2; }, 10000))
      << "the reopened link raised no connect";
  ASSERT_TRUE(WithinSeconds([&] { return !after.Written(kOut).empty(); }))
      << "no connect request reached the scanner that came back";
  EXPECT_TRUE(IsConnectRequest(after.Written(kOut)[0]));
  EXPECT_GE(after.Opens(), 1);
  EXPECT_EQ(r.link->ConnectedSerial(), kFirstUnit);
  EXPECT_EQ(r.link->ConnectedDevicePath(), "usb:1-4:005:00000000051B");
  EXPECT_TRUE(r.h.trace.Contains("scanner 00000000051B at usb:1-4:005:00000000051B"));
  EXPECT_FALSE(r.h.trace.Contains("another scanner, not connected"));
  ASSERT_TRUE(r.h.loop.RunUntil([&] { return r.Count("scanner version:1.0.0.120") == 2; }, 10000))
      << "the scanner that came back was not greeted again";
  EXPECT_FALSE(r.Boxed("can't connect to a Scanner with USB"));
  EXPECT_TRUE(r.h.dialogs.Messages().empty());
  EXPECT_EQ(r.h.loop.SettleTimeouts(), 0);
}

// Another unit comes up where the run's scanner was: the stage change does
// not connect it, and says which one it found and which one it wanted. When
// the run's own scanner is back too, the next stage change takes that one.
TEST(FieldScenario, AnotherSerialInThePlaceOfTheScannerIsNotConnected) {
  FieldRig r;
  EmulatedDevice& before = r.Scanner(kFirstUnit, "1-4", 2);
  auto& f = r.h.Start();
  ASSERT_NO_FATAL_FAILURE(r.ConnectAndGreet(f));
  ASSERT_NO_FATAL_FAILURE(r.UnplugWhileConnected(before, "usb:1-4:002:00000000051B"));

  EmulatedDevice& stranger = r.Scanner(kSecondUnit, "1-4", 5);
  ASSERT_NO_FATAL_FAILURE(r.WaitUntilListed("usb:1-4:005:00000000051D"));

  ASSERT_EQ(f.updateStage, -1);
  f.Timer1Timer(nullptr);

  EXPECT_FALSE(f.usb->Active());
  EXPECT_TRUE(r.h.trace.Contains(
      "another scanner, not connected: usb:1-4:005:00000000051D (this run's scanner is 00000000051B)"));
  EXPECT_TRUE(r.Boxed("can't connect to a Scanner with USB"));
  // Not even opened: its interface stays free for other programs.
  EXPECT_EQ(stranger.Opens(), 0);
  r.h.loop.RunFor(3000);
  EXPECT_TRUE(stranger.Written(kOut).empty());
  EXPECT_EQ(r.Count("USB Connected"), 1);
  EXPECT_EQ(r.link->ConnectedSerial(), kFirstUnit);

  // The run's own scanner comes back on another port, the other unit stays:
  // the next stage change takes the run's own.
  EmulatedDevice& back = r.Scanner(kFirstUnit, "1-5", 6);
  ASSERT_NO_FATAL_FAILURE(r.WaitUntilListed("usb:1-5:006:00000000051B"));
  f.Timer1Timer(nullptr);
  EXPECT_TRUE(f.usb->Active());
  EXPECT_EQ(r.link->ConnectedDevicePath(), "usb:1-5:006:00000000051B");
  ASSERT_TRUE(r.h.loop.RunUntil([&] { return r.Count("scanner version:1.0.0.120") == 2; }, 10000))
      << "the run's own scanner was not greeted again";
  ASSERT_FALSE(back.Written(kOut).empty());
  EXPECT_TRUE(IsConnectRequest(back.Written(kOut)[0]));
  EXPECT_TRUE(stranger.Written(kOut).empty());
  EXPECT_EQ(r.h.loop.SettleTimeouts(), 0);
}

}  // namespace
}  // namespace nimbrel::testing
