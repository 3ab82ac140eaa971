// The USB/IP backend of the driver layer, on its own (no engine): against
// the simulated scanner for what it offers, and against scripted servers
// that break the protocol for what it survives.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>

#include "SimTracker.h"
#include "UsbipSupport.h"
#include "nimbrel_sim/Usbip.h"
#include "platform/Trace.h"
#include "usb/Driver.h"
#include "usb/UsbipDriver.h"

namespace nimbrel::testing {
namespace {

using namespace nimbrel::usb;
using sim::EventKind;
using sim::UsbSerial;

constexpr std::uint32_t kSoF = 0x00466F53;

// Builds a zeroed 512-byte frame with three little-endian 32-bit words: the magic at offset 0, the
// value at offset 8 and the command at offset 504. For example, command 0x00300000 puts 0x30 in
// byte 506.
Bytes FrameOf(std::uint32_t magic, std::int32_t value, std::int32_t command) {
  Bytes f(512, 0);
  // Writes the low byte first, so put(504, 0x00300000) leaves bytes 504..507 as 00 00 30 00.
  auto put = [&f](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
  };
  put(0, magic);
  put(8, std::uint32_t(value));
  put(504, std::uint32_t(command));
  return f;
}

// One transfer as the test sees it complete; runs on the test thread.
struct Completion {
  // The Overlapped carries this Completion as its event field, and OnComplete casts it back from
  // there. The Completion must therefore stay alive and in place until its transfer has completed.
  Overlapped overlapped{this};
  bool done = false;
  // Starts at all ones so that a completion which never ran does not read as success.
  std::uint32_t error = 0xFFFFFFFF;
  std::uint32_t bytes = 0;
  // Takes the global completion count at the moment this transfer completed, so tests can compare
  // which of two transfers finished first.
  int order = 0;
};
// Never reset between tests. Only the relative order of two completions within one test is
// compared, so the absolute value does not matter.
int gCompletions = 0;  // the test thread's
// Runs when the driver delivers a completion, during AlertableWait on the test thread, so it
// touches the Completion and gCompletions without locking.
void OnComplete(std::uint32_t error, std::uint32_t bytes, Overlapped* o) {
  auto* c = static_cast<Completion*>(o->hEvent);
  c->done = true;
  c->error = error;
  c->bytes = bytes;
  c->order = ++gCompletions;
}

// The test's side of the driver: events it was given, and waits that run
// completions, each for 10 s at most: a driver that never answers fails the
// test with what did not come, instead of hanging it.
class DriverUser {
 public:
  // The sink may be called on a driver thread. Events are therefore appended under mutex_, and
  // wake_ is set so that a WaitUntil in progress checks its condition again.
  explicit DriverUser(Driver& driver) : driver_(driver) {
    driver_.SetDeviceEventSink([this](DeviceEventKind kind, const std::string& path) {
      {
        std::lock_guard lock(mutex_);
        events_.emplace_back(kind, path);
      }
      wake_.Set();
    });
  }
  // Clears the sink so that the driver cannot call into this object once it is destroyed. The
  // driver must still be alive here.
  ~DriverUser() { driver_.SetDeviceEventSink({}); }

  // Loops in AlertableWait, which runs pending completions, until ready() holds or 10 s pass. A
  // helper thread sets wake_ at the deadline, so a wait with nothing to wake it still returns. The
  // result is ready() checked once more after the helper is joined, and a failure names `what`.
  bool WaitUntil(const std::function<bool()>& ready, const char* what = "the awaited completion or device event") {
    // The deadline comes first: the timer cannot fire before it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::mutex mutex;
    std::condition_variable stop;
    bool finished = false;
    std::thread timer([&] {
      std::unique_lock lock(mutex);
      // wait_until with a predicate returns false only when the deadline passed while finished was
      // still false. Only then is wake_ set, to release the loop below.
      if (!stop.wait_until(lock, deadline, [&] { return finished; })) wake_.Set();
    });
    while (!ready() && std::chrono::steady_clock::now() < deadline) AlertableWait(wake_);
    {
      std::lock_guard lock(mutex);
      // Setting finished under the helper's mutex before notifying means the helper either sees it
      // in its predicate or is woken by the notify. Either way the join below does not wait out
      // the full 10 s.
      finished = true;
    }
    stop.notify_all();
    timer.join();
    // Checked again after the join, because a completion run in the last AlertableWait may have
    // made the condition true just as the deadline passed.
    const bool ok = ready();
    if (!ok) ADD_FAILURE() << what << " did not come within 10 s";
    return ok;
  }
  bool Wait(const Completion& c) { return WaitUntil([&] { return c.done; }, "the transfer's completion"); }
  // Returns a copy taken under the lock, so the caller can read it while the sink keeps appending.
  std::vector<std::pair<DeviceEventKind, std::string>> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool Removed() {
    std::lock_guard lock(mutex_);
    return std::any_of(events_.begin(), events_.end(),
                       [](const auto& e) { return e.first == DeviceEventKind::Removal; });
  }

 private:
  Driver& driver_;
  WakeEvent wake_;
  std::mutex mutex_;
  std::vector<std::pair<DeviceEventKind, std::string>> events_;
};

// Opens the device and its two pipes (OUT first, IN second).
struct Opened {
  // A handle that failed to open stays kInvalidHandle, and CloseAll skips it.
  Handle device = kInvalidHandle, out = kInvalidHandle, in = kInvalidHandle;
};
Opened OpenAll(Driver& d, const std::string& path) {
  Opened o;
  o.device = d.Open(path);
  // Pipe suffix (0, 0) is the OUT pipe and (0, 1) the IN pipe; the tests below rely on this order.
  o.out = d.Open(path + PipeSuffix(0, 0));
  o.in = d.Open(path + PipeSuffix(0, 1));
  return o;
}
void CloseAll(Driver& d, const Opened& o) {
  // Closes both pipes before the device handle. In the tests, closing the last handle gives the
  // import back.
  for (Handle h : {o.out, o.in, o.device})
    if (h != kInvalidHandle) d.CloseHandle(h);
}

// Runs a control transfer as two ioctls. CONTROL_SETUP hands over the 8-byte setup packet, then
// CONTROL_DATA moves the data stage.
bool Control(Driver& d, Handle h, const uip::SetupPacket& setup, void* data, std::uint32_t* moved) {
  // A copy, because DeviceIoControl takes a writable buffer and the caller's packet is const.
  uip::SetupPacket s = setup;
  if (!d.DeviceIoControl(h, IOCTL_NCBULK_CONTROL_SETUP, s.data(), 8, s.data(), 8, nullptr)) return false;
  // The data length is the setup packet's wLength, read little-endian from bytes 6 and 7.
  // SetupOf(0x80, 6, 0x0100, 0, 18) gives 18.
  const std::uint32_t length = std::uint32_t(setup[6] | setup[7] << 8);
  return d.DeviceIoControl(h, IOCTL_NCBULK_CONTROL_DATA, data, length, data, length, moved);
}

class UsbipDriverSim : public ::testing::Test {
 protected:
  void SetUp() override {
    // The simulator reads its time from `now`, so a test moves time just by storing to it, as
    // ARestartIs... does with `now = 1000`.
    sim.usb().SetClock([this] { return now.load(); });
    // After a Restart the simulated device stays away until the clock reaches 1000.
    sim.usb().SetRestartTime(1000);
    ASSERT_TRUE(sim.Start(0));
    server = {"127.0.0.1", sim.Port()};
    // The last argument collects operator-facing lines, which NothingExportedOrServerGone counts.
    driver = MakeUsbipDriver(server, &inFlight, &trace, [this](const std::string& l) { operatorLog.push_back(l); });
    user = std::make_unique<DriverUser>(*driver);
  }
  void TearDown() override {
    // The user goes first: its destructor calls into the driver to clear the event sink.
    user.reset();
    driver.reset();
    // Runs after the driver is gone, so any transfer still counted in flight there is a leak of
    // either side.
    Settled();
  }
  // Nothing stays in flight once both sides are done.
  void Settled() {
    // The predicate never asks to stop early, so this just waits up to kSocketWaitMs for inFlight
    // to go idle.
    EXPECT_TRUE(inFlight.WaitIdleOr([] { return false; }, std::chrono::milliseconds(kSocketWaitMs)));
    EXPECT_EQ(inFlight.Count(), 0);
  }
  std::string Path(const std::string& serial = "00000000051B") { return UsbipDevicePath(server, "1-1", serial); }
  std::string OnlyPath() {
    std::vector<std::string> paths;
    EXPECT_TRUE(driver->EnumerateDevicePaths(paths));
    EXPECT_EQ(paths.size(), 1u);
    // Returns an empty path rather than indexing an empty list after the EXPECT above has failed.
    return paths.empty() ? std::string() : paths[0];
  }

  // Atomic, because the simulator's clock callback may read it from a thread of its own while a
  // test stores to it.
  std::atomic<std::int64_t> now{0};
  platform::InFlight inFlight;
  platform::Trace trace;
  std::vector<std::string> operatorLog;
  // Members are built in declaration order: inFlight, then the tracker that takes it, then the
  // simulator that takes the tracker. They are destroyed in reverse, so the simulator goes before
  // what it uses.
  SimTracker tracker{inFlight};
  sim::UsbipSimulator sim{&tracker};
  UsbipServer server;
  // Declared after the simulator, so the driver and its connections go first on destruction.
  std::unique_ptr<Driver> driver;
  std::unique_ptr<DriverUser> user;
};

TEST_F(UsbipDriverSim, DevicePathsCarryServerBusIdAndSerial) {
  struct Case {
    UsbSerial serial;
    std::string inPath;
  };
  // Each simulated serial choice and the serial expected at the end of the path. Two of the
  // choices both yield 00000000051B.
  const Case cases[] = {{UsbSerial::Unit51B, "00000000051B"},
                        {UsbSerial::Unit51D, "00000000051D"},
                        {UsbSerial::NoUnitId, "000000000520"},
                        {UsbSerial::String3LacksUnitId, "00000000051B"}};
  // The DriverUser holds a reference to the driver, which this loop replaces for each case.
  user.reset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inPath);
    // Dropping the old driver releases its import. The wait below lets the simulator see that
    // before the serial changes and the device is imported again.
    driver.reset();  // gives back what the last one held
    ASSERT_TRUE(sim.scanner().WaitFor([&] { return !sim.usb().Imported(); }, kPeerWait));
    sim.usb().SetSerial(c.serial);
    driver = MakeUsbipDriver(server, &inFlight, &trace);
    // The path is "usbip:", host:port, "/", bus id, "/", serial.
    EXPECT_EQ(OnlyPath(), "usbip:127.0.0.1:" + std::to_string(sim.Port()) + "/1-1/" + c.inPath);
  }
}

TEST_F(UsbipDriverSim, NothingExportedOrServerGone) {
  sim.usb().SetExported(false);
  // Starts non-empty to show that enumeration clears the list rather than appending to it.
  std::vector<std::string> paths{"stale"};
  EXPECT_TRUE(driver->EnumerateDevicePaths(paths));
  EXPECT_TRUE(paths.empty());
  // With nothing exported, no import is attempted.
  EXPECT_EQ(sim.usb().Imports(), 0u);

  sim.Stop();
  EXPECT_FALSE(driver->EnumerateDevicePaths(paths));
  EXPECT_TRUE(paths.empty());
  EXPECT_TRUE(trace.Contains("usbip 127.0.0.1:" + std::to_string(server.port) + ": can't connect: Connection refused"))
      << ::testing::PrintToString(trace.Lines());
  ASSERT_EQ(operatorLog.size(), 1u);
  // rfind(x, 0) == 0 tests that the line starts with x; the reason after the colon is not pinned
  // down.
  EXPECT_EQ(operatorLog[0].rfind("USB/IP server 127.0.0.1:" + std::to_string(server.port) + " not reachable: ", 0), 0u);
  EXPECT_FALSE(driver->EnumerateDevicePaths(paths));
  // A second failed enumeration adds a trace, but the operator is told only once.
  EXPECT_EQ(operatorLog.size(), 1u);  // said once
}

TEST_F(UsbipDriverSim, OneImportFromEnumerationToTheLastHandle) {
  const std::string path = OnlyPath();
  // Enumeration alone has imported the device once.
  EXPECT_EQ(sim.usb().Imports(), 1u);
  const Opened o = OpenAll(*driver, path);
  ASSERT_NE(o.device, kInvalidHandle);
  ASSERT_NE(o.out, kInvalidHandle);
  ASSERT_NE(o.in, kInvalidHandle);
  // The IN pipe is opened twice. The import stays until this second handle is also closed.
  const Handle second = driver->Open(path + PipeSuffix(0, 1));  // a pipe may be opened twice
  ASSERT_NE(second, kInvalidHandle);
  // Pipe index 2 is beyond the device's two endpoints.
  EXPECT_EQ(driver->Open(path + PipeSuffix(0, 2)), kInvalidHandle);  // two endpoints only
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);
  EXPECT_EQ(OnlyPath(), path);  // listing again reuses the import
  EXPECT_EQ(sim.usb().Imports(), 1u);

  CloseAll(*driver, o);
  // Three handles are closed, but `second` still holds the import.
  EXPECT_TRUE(sim.usb().Imported());
  driver->CloseHandle(second);  // the last handle gives the device back
  ASSERT_TRUE(sim.scanner().WaitFor([&] { return !sim.usb().Imported(); }, kPeerWait));

  // The driver still knows the path after giving the device back, so opening it imports again
  // without a new enumeration.
  const Opened again = OpenAll(*driver, path);  // the path is remembered: imported anew
  ASSERT_NE(again.device, kInvalidHandle);
  EXPECT_EQ(sim.usb().Imports(), 2u);
  CloseAll(*driver, again);
  // An unknown server and bus id fail the same way as a missing endpoint.
  EXPECT_EQ(driver->Open("usbip:127.0.0.1:1/9-9/x"), kInvalidHandle);
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);
}

TEST_F(UsbipDriverSim, DeviceControlRequests) {
  const Opened o = OpenAll(*driver, OnlyPath());
  std::uint32_t value = 0, returned = 0;
  ASSERT_TRUE(driver->DeviceIoControl(o.device, IOCTL_NCBULK_GET_DRIVER_VERSION, nullptr, 0, &value, 4, &returned));
  EXPECT_EQ(value, kNcBulkDriverVersion);
  EXPECT_EQ(returned, 4u);
  // Preset to non-zero so that reading 0 shows the driver wrote the answer.
  value = 7;
  ASSERT_TRUE(driver->DeviceIoControl(o.device, IOCTL_NCBULK_IS_CHECKED_BUILD, nullptr, 0, &value, 4, &returned));
  EXPECT_EQ(value, 0u);
  // Preset so that reading success shows the status was written, not left over.
  std::uint32_t status = 0x12345678;
  ASSERT_TRUE(driver->DeviceIoControl(o.device, IOCTL_NCBULK_GET_LAST_USBD_STATUS, &status, 4, &status, 4, &returned));
  EXPECT_EQ(status, USBD_STATUS_SUCCESS);

  // The device descriptor through CONTROL_SETUP and CONTROL_DATA.
  std::uint8_t descriptor[18] = {};
  std::uint32_t moved = 0;
  // A standard GET_DESCRIPTOR for the device descriptor. Byte 1 is the descriptor type and byte 16
  // the serial-number string index, both defined by the USB standard.
  ASSERT_TRUE(Control(*driver, o.device, SetupOf(0x80, 6, 0x0100, 0, 18), descriptor, &moved));
  EXPECT_EQ(moved, 18u);
  EXPECT_EQ(descriptor[1], 1);
  EXPECT_EQ(descriptor[16], 3);

  // Register write and read as TUSB sends them.
  std::uint8_t data[4] = {0, 0, 0, 0};
  // A vendor OUT request 0x09 with value 0 and index 1. The register log below records this as
  // 0x00010000, index in the high half and value in the low half.
  ASSERT_TRUE(Control(*driver, o.device, SetupOf(0x40, 0x09, 0x0000, 0x0001, 4), data, &moved));
  EXPECT_EQ(moved, 4u);
  // Reading the same request back returns that word little-endian: 00 00 01 00.
  ASSERT_TRUE(Control(*driver, o.device, SetupOf(0xC0, 0x09, 0, 0, 4), data, &moved));
  EXPECT_EQ(Bytes(data, data + 4), (Bytes{0x00, 0x00, 0x01, 0x00}));
  const auto log = sim.usb().RegisterAccesses();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].write);
  EXPECT_EQ(log[0].reg, 9);
  EXPECT_EQ(log[0].value, 0x00010000u);

  // A stall fails with the general failure and becomes the last USBD status.
  std::uint8_t none[10];
  // GET_DESCRIPTOR for descriptor type 6, which the simulated device stalls.
  EXPECT_FALSE(Control(*driver, o.device, SetupOf(0x80, 6, 0x0600, 0, 10), none, &moved));
  EXPECT_EQ(GetLastError(), kErrorGenFailure);
  status = 0x12345678;
  ASSERT_TRUE(driver->DeviceIoControl(o.device, IOCTL_NCBULK_GET_LAST_USBD_STATUS, &status, 4, &status, 4, &returned));
  EXPECT_EQ(status, USBD_STATUS_STALL_PID);

  // Requests that cannot be run.
  EXPECT_FALSE(driver->DeviceIoControl(o.device, 0x00229999, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(GetLastError(), kErrorNotSupported);
  // Device requests are refused on a pipe handle.
  EXPECT_FALSE(driver->DeviceIoControl(o.in, IOCTL_NCBULK_GET_DRIVER_VERSION, nullptr, 0, &value, 4, nullptr));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
  // An output buffer of 3 bytes is too small for the 4-byte version.
  EXPECT_FALSE(driver->DeviceIoControl(o.device, IOCTL_NCBULK_GET_DRIVER_VERSION, nullptr, 0, &value, 3, nullptr));
  EXPECT_EQ(GetLastError(), kErrorInsufficientBuffer);
  uip::SetupPacket big = SetupOf(0x80, 6, 0x0100, 0, 18);
  ASSERT_TRUE(driver->DeviceIoControl(o.device, IOCTL_NCBULK_CONTROL_SETUP, big.data(), 8, big.data(), 8, nullptr));
  // The data stage offers 17 bytes where the setup packet asked for 18.
  EXPECT_FALSE(driver->DeviceIoControl(o.device, IOCTL_NCBULK_CONTROL_DATA, descriptor, 17, descriptor, 17, nullptr));
  EXPECT_EQ(GetLastError(), kErrorInsufficientBuffer);
  CloseAll(*driver, o);
}

// Clearing a pipe's halt is CLEAR_FEATURE(ENDPOINT_HALT) to its endpoint, a
// control request the server runs on the device.
TEST_F(UsbipDriverSim, ClearPipeHaltSendsClearFeatureToThePipesEndpoint) {
  const Opened o = OpenAll(*driver, OnlyPath());
  ASSERT_TRUE(driver->ClearPipeHalt(o.in)) << "error " << GetLastError();
  ASSERT_TRUE(driver->ClearPipeHalt(o.out)) << "error " << GetLastError();
  std::vector<uip::SetupPacket> clears;
  // Setup byte 1 is bRequest; 1 is CLEAR_FEATURE.
  for (const auto& r : sim.usb().ControlRequests())
    if (r.setup[1] == 1) clears.push_back(r.setup);
  ASSERT_EQ(clears.size(), 2u);
  // Recipient endpoint (0x02), feature 0 (ENDPOINT_HALT) and the endpoint address as wIndex. The
  // IN pipe is 0x82 and the OUT pipe 0x01, in the order they were cleared.
  EXPECT_EQ(clears[0], SetupOf(0x02, 1, 0, 0x82, 0));
  EXPECT_EQ(clears[1], SetupOf(0x02, 1, 0, 0x01, 0));
  EXPECT_TRUE(sim.usb().Refusals().empty());
  // Only a pipe has a halt to clear.
  EXPECT_FALSE(driver->ClearPipeHalt(o.device));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
  CloseAll(*driver, o);
}

TEST_F(UsbipDriverSim, BulkTransfersCompleteOnTheStartingThreadMatchedBySequenceNumber) {
  // The part number shows up at bytes 100..117 of the reply to the connect request.
  sim.scanner().SetPartNumber("QV47-02HCAF-123456");
  const Opened o = OpenAll(*driver, OnlyPath());
  // Two reads in flight, then the connect request and a System Info request.
  std::vector<std::uint8_t> first(512, 0xEE), second(512, 0xEE);
  Completion r1, r2, w1, w2;
  // Both reads are queued before any write. Replies are matched by sequence number, so r1 gets the
  // connect reply and r2 the System Info reply.
  ASSERT_TRUE(driver->ReadFileEx(o.in, first.data(), 512, &r1.overlapped, OnComplete));
  ASSERT_TRUE(driver->ReadFileEx(o.in, second.data(), 512, &r2.overlapped, OnComplete));
  // The System Info request uses value 512 and command 0x00300000; the reply echoes that command
  // at offset 504.
  const Bytes connect = FrameOf(kSoF, 0, 0), request = FrameOf(kSoF, 512, 0x00300000);
  ASSERT_TRUE(driver->WriteFileEx(o.out, connect.data(), 512, &w1.overlapped, OnComplete));
  user->Wait(r1);
  ASSERT_TRUE(driver->WriteFileEx(o.out, request.data(), 512, &w2.overlapped, OnComplete));
  user->Wait(r2);
  user->Wait(w2);
  EXPECT_EQ(w1.error, kErrorSuccess);
  EXPECT_EQ(w1.bytes, 512u);
  // The OUT completes before the read that carries its answer.
  EXPECT_LT(w1.order, r1.order);  // the OUT completes before its answer
  EXPECT_EQ(r1.error, kErrorSuccess);
  EXPECT_EQ(r1.bytes, 512u);
  EXPECT_EQ(std::string(first.begin() + 100, first.begin() + 118), "QV47-02HCAF-123456");
  EXPECT_EQ(r2.bytes, 512u);
  EXPECT_EQ(second[504], 0x00);
  EXPECT_EQ(second[506], 0x30);  // the reply's command 0x00300000
  EXPECT_EQ(sim.scanner().Count(EventKind::ConnectRequest), 1u);
  EXPECT_EQ(sim.scanner().Count(EventKind::SystemInfoRequest), 1u);

  // A read on the OUT pipe, or a transfer on the device handle, is not started.
  Completion bad;
  // A read on the OUT pipe is a bad parameter; a write on the device handle is a bad handle.
  // Neither is started, so `bad` must never complete.
  EXPECT_FALSE(driver->ReadFileEx(o.out, first.data(), 512, &bad.overlapped, OnComplete));
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
  EXPECT_FALSE(driver->WriteFileEx(o.device, first.data(), 512, &bad.overlapped, OnComplete));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
  CloseAll(*driver, o);
  EXPECT_FALSE(bad.done);
}

TEST_F(UsbipDriverSim, CancelIoUnlinksAndCompletesWithAborted) {
  const Opened o = OpenAll(*driver, OnlyPath());
  std::vector<std::uint8_t> buffer(512, 0xEE), next(512, 0);
  Completion read;
  ASSERT_TRUE(driver->ReadFileEx(o.in, buffer.data(), 512, &read.overlapped, OnComplete));
  // Cancelling unlinks the pending read on the server; its completion then arrives with
  // kErrorOperationAborted.
  ASSERT_TRUE(driver->CancelIo(o.in));
  user->Wait(read);
  EXPECT_EQ(read.error, kErrorOperationAborted);
  EXPECT_EQ(read.bytes, 0u);
  // The buffer keeps its fill byte, so no data was written into a cancelled read.
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0xEE; }));
  std::uint32_t status = 0;
  ASSERT_TRUE(driver->DeviceIoControl(o.device, IOCTL_NCBULK_GET_LAST_USBD_STATUS, &status, 4, &status, 4, nullptr));
  EXPECT_EQ(status, USBD_STATUS_CANCELED);

  // The device no longer holds the cancelled read: the greeting goes to the next one.
  Completion again, write;
  // The greeting must land here. The old buffer is checked again below to show that the device no
  // longer held the cancelled read.
  ASSERT_TRUE(driver->ReadFileEx(o.in, next.data(), 512, &again.overlapped, OnComplete));
  const Bytes connect = FrameOf(kSoF, 0, 0);
  ASSERT_TRUE(driver->WriteFileEx(o.out, connect.data(), 512, &write.overlapped, OnComplete));
  user->Wait(again);
  EXPECT_EQ(again.error, kErrorSuccess);
  EXPECT_EQ(again.bytes, 512u);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0xEE; }));
  user->Wait(write);
  CloseAll(*driver, o);
}

TEST_F(UsbipDriverSim, ClosingAPipeLetsGoOfItsBuffers) {
  const Opened o = OpenAll(*driver, OnlyPath());
  // A second handle on the same IN pipe, which stays open while o.in is closed.
  const Handle other = driver->Open(OnlyPath() + PipeSuffix(0, 1));
  std::vector<std::uint8_t> buffer(512, 0xEE), next(512, 0);
  Completion read;
  ASSERT_TRUE(driver->ReadFileEx(o.in, buffer.data(), 512, &read.overlapped, OnComplete));
  // Closing the handle aborts its pending read, just as CancelIo does.
  ASSERT_TRUE(driver->CloseHandle(o.in));
  user->Wait(read);
  EXPECT_EQ(read.error, kErrorOperationAborted);
  EXPECT_EQ(read.bytes, 0u);
  // What the scanner sends now goes elsewhere, never into the closed pipe's buffer.
  Completion again, write;
  // The greeting goes to the other handle's read. The closed handle's buffer must still hold its
  // fill byte.
  ASSERT_TRUE(driver->ReadFileEx(other, next.data(), 512, &again.overlapped, OnComplete));
  const Bytes connect = FrameOf(kSoF, 0, 0);
  ASSERT_TRUE(driver->WriteFileEx(o.out, connect.data(), 512, &write.overlapped, OnComplete));
  user->Wait(again);
  user->Wait(write);
  EXPECT_EQ(again.bytes, 512u);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0xEE; }));
  driver->CloseHandle(other);
  driver->CloseHandle(o.out);
  driver->CloseHandle(o.device);
}

TEST_F(UsbipDriverSim, ARestartIsARemovalAndTheDeviceIsFoundAgainAfterIt) {
  const std::string path = OnlyPath();
  const Opened o = OpenAll(*driver, path);
  std::vector<std::uint8_t> buffer(512, 0xEE);
  Completion read;
  ASSERT_TRUE(driver->ReadFileEx(o.in, buffer.data(), 512, &read.overlapped, OnComplete));
  // The simulator drops the connection, which the driver reports as a removal.
  sim.usb().Restart();
  // Waits for both the read's completion and the removal event, which may arrive in either order.
  user->WaitUntil([&] { return read.done && user->Removed(); });
  EXPECT_EQ(read.error, kErrorDeviceNotConnected);
  EXPECT_EQ(read.bytes, 0u);
  const auto events = user->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, DeviceEventKind::Removal);
  EXPECT_EQ(events[0].second, path);
  EXPECT_TRUE(trace.Contains("usbip 127.0.0.1:" + std::to_string(server.port) +
                             " 1-1: the server closed the connection; device removed"));
  Completion late;
  // Once removed, new transfers on old handles fail at once and are not started.
  EXPECT_FALSE(driver->ReadFileEx(o.in, buffer.data(), 512, &late.overlapped, OnComplete));
  EXPECT_EQ(GetLastError(), kErrorDeviceNotConnected);
  std::uint32_t status = 0;
  ASSERT_TRUE(driver->DeviceIoControl(o.device, IOCTL_NCBULK_GET_LAST_USBD_STATUS, &status, 4, &status, 4, nullptr));
  EXPECT_EQ(status, USBD_STATUS_DEV_NOT_RESPONDING);
  CloseAll(*driver, o);

  // The clock is still before the restart time (1000), so the device is not listed yet.
  std::vector<std::string> paths;
  EXPECT_TRUE(driver->EnumerateDevicePaths(paths));
  EXPECT_TRUE(paths.empty());  // still away
  now = 1000;
  EXPECT_EQ(OnlyPath(), path);
  const Opened again = OpenAll(*driver, path);
  EXPECT_NE(again.in, kInvalidHandle);
  CloseAll(*driver, again);
}

// ---- hostile servers ----

class UsbipDriverHostile : public ::testing::Test {
 protected:
  // Starts the scripted server, then builds a driver without in-flight tracking and with the given
  // timeouts.
  std::unique_ptr<Driver> MakeDriver(UsbipTimeouts timeouts = {}) {
    server.Start();
    return MakeUsbipDriver({"127.0.0.1", server.Port()}, nullptr, &trace, {}, timeouts);
  }
  std::string Prefix() const { return "usbip 127.0.0.1:" + std::to_string(server.Port()) + " 1-1: "; }

  // Declared first, so it is destroyed last, after any driver that connects to it.
  ScriptedUsbipServer server;  // before the driver: it outlives the driver's connections
  platform::Trace trace;
};

TEST_F(UsbipDriverHostile, BrokenRepliesEndInARemovalWithADiagnostic) {
  using Peer = ScriptedUsbipServer::Peer;
  // Serialises a reply header into bytes so cases can cut or extend it.
  auto header = [](const uip::UrbHeader& h) {
    uip::Bytes b;
    uip::PutUrbHeader(b, h);
    return b;
  };
  struct Case {
    const char* name;
    std::function<void(Peer&)> reply;
    std::string diagnostic;
  };
  // Each case answers the first submitted read, with its sequence number and length, in a way that
  // breaks the protocol, along with part of the diagnostic it must cause.
  const std::vector<Case> cases{
      {"short header",
       [&](Peer& p) {
         auto b = header(uip::RetSubmit(p.seqnum, 0, 0));
         // 20 bytes of the 48-byte header, then the connection closes.
         b.resize(20);
         p.socket.Write(b);
         p.socket.Close();
       },
       "connection ended after 20 of 48 bytes of a reply header"},
      {"unknown command",
       [&](Peer& p) {
         auto h = uip::RetSubmit(p.seqnum, 0, 0);
         h.command = 0x17;
         p.socket.Write(header(h));
       },
       "unknown command 0x00000017 in a reply header"},
      {"unknown sequence number",
       [&](Peer& p) { p.socket.Write(header(uip::RetSubmit(p.seqnum + 100, 0, 0))); },
       "RET_SUBMIT for unknown sequence number "},
      {"length beyond the buffer",
       [&](Peer& p) {
         // The reply claims one byte more than the 512 asked for and carries that many bytes.
         auto b = header(uip::RetSubmit(p.seqnum, 0, p.length + 1));
         const Bytes data = Pattern(p.length + 1);
         b.insert(b.end(), data.begin(), data.end());
         p.socket.Write(b);
       },
       "bytes, beyond the 512-byte buffer submitted"},
      {"isochronous packets",
       [&](Peer& p) {
         auto h = uip::RetSubmit(p.seqnum, 0, 0);
         // Sets the header's isochronous packet count to 4 on a bulk reply.
         h.word[3] = 4;
         p.socket.Write(header(h));
       },
       "carries 4 isochronous packets"},
      {"closed mid-reply",
       [&](Peer& p) {
         // Announces 512 data bytes but sends 100 before closing.
         auto b = header(uip::RetSubmit(p.seqnum, 0, 512));
         const Bytes data = Pattern(100);
         b.insert(b.end(), data.begin(), data.end());
         p.socket.Write(b);
         p.socket.Close();
       },
       "connection ended after 100 of 512 data bytes of the reply to sequence number "},
      {"closed", [&](Peer& p) { p.socket.Close(); }, "the server closed the connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace.Clear();
    // A fresh server for each case, so one case's broken connection cannot affect the next.
    ScriptedUsbipServer hostile;
    hostile.onRead = c.reply;
    hostile.Start();
    auto driver = MakeUsbipDriver({"127.0.0.1", hostile.Port()}, nullptr, &trace);
    DriverUser user(*driver);
    std::vector<std::string> paths;
    ASSERT_TRUE(driver->EnumerateDevicePaths(paths));
    ASSERT_EQ(paths.size(), 1u);
    const Opened o = OpenAll(*driver, paths[0]);
    // 512 bytes asked for in a larger buffer: nothing may land past the 512.
    std::vector<std::uint8_t> buffer(1024, 0xEE);
    Completion read;
    ASSERT_TRUE(driver->ReadFileEx(o.in, buffer.data(), 512, &read.overlapped, OnComplete));
    user.WaitUntil([&] { return read.done && user.Removed(); });
    EXPECT_EQ(read.error, kErrorDeviceNotConnected);
    EXPECT_EQ(read.bytes, 0u);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0xEE; }));
    const auto events = user.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second, paths[0]);
    const std::string prefix = "usbip 127.0.0.1:" + std::to_string(hostile.Port()) + " 1-1: ";
    const auto lines = trace.Lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      // The diagnostic line must start with the server and bus id prefix, contain the case's text
      // and end with "; device removed", which is 16 characters.
      return l.rfind(prefix, 0) == 0 && l.find(c.diagnostic) != std::string::npos &&
             l.size() >= 16 && l.compare(l.size() - 16, 16, "; device removed") == 0;
    })) << ::testing::PrintToString(lines);
    CloseAll(*driver, o);
  }
}

TEST_F(UsbipDriverHostile, BrokenDevicelistsListNothing) {
  // A device record claiming 3 interfaces while carrying only one.
  uip::DeviceRecord three = ScriptedUsbipServer::Device();
  three.bNumInterfaces = 3;
  struct Case {
    const char* name;
    uip::Bytes reply;
    const char* diagnostic;
  };
  const Case cases[] = {
      {"more devices than carried", ScriptedUsbipServer::DevlistReply(3, {ScriptedUsbipServer::Device()}),
       "devlist claims 3 devices and carries 1"},
      {"more interfaces than carried", ScriptedUsbipServer::DevlistReply(1, {three}),
       "devlist device 1 claims 3 interfaces and carries 1"},
      {"cut in its header", uip::Bytes{0x01, 0x11, 0x00, 0x05, 0}, "devlist reply ends after 5 bytes of its header"},
      {"nothing", uip::Bytes{}, "devlist reply ends after 0 bytes of its header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace.Clear();
    ScriptedUsbipServer hostile;
    const uip::Bytes reply = c.reply;
    hostile.onDevlist = [reply] { return reply; };
    hostile.Start();
    auto driver = MakeUsbipDriver({"127.0.0.1", hostile.Port()}, nullptr, &trace);
    // Starts non-empty to show that a failed enumeration still clears the list.
    std::vector<std::string> paths{"stale"};
    EXPECT_FALSE(driver->EnumerateDevicePaths(paths));
    EXPECT_TRUE(paths.empty());
    EXPECT_TRUE(trace.Contains("usbip 127.0.0.1:" + std::to_string(hostile.Port()) + ": " + c.diagnostic))
        << ::testing::PrintToString(trace.Lines());
    // A broken device list stops before any import.
    EXPECT_EQ(hostile.Imports(), 0);
  }
}

TEST_F(UsbipDriverHostile, OnlyVendorSpecificDevicesAreImported) {
  uip::DeviceRecord storage = ScriptedUsbipServer::Device();
  // Interface class 0x08 is USB mass storage, so this device is not vendor-specific and is not
  // imported.
  storage.interfaces = {{0x08, 6, 0x50}};
  server.onDevlist = [storage] { return ScriptedUsbipServer::DevlistReply(1, {storage}); };
  auto driver = MakeDriver();
  std::vector<std::string> paths;
  EXPECT_TRUE(driver->EnumerateDevicePaths(paths));
  EXPECT_TRUE(paths.empty());
  EXPECT_EQ(server.Imports(), 0);
}

// A server that lists a thousand devices: they are imported one at a time,
// only the first 32 at all, and only the scanner's import is kept.
TEST_F(UsbipDriverHostile, AThousandListedDevicesCostAtMost32ImportsOneAtATime) {
  std::vector<uip::DeviceRecord> devices;
  for (int i = 1; i <= 1000; ++i) {
    uip::DeviceRecord d = ScriptedUsbipServer::Device();
    // Bus ids 1-1 to 1-1000, each with its own device number.
    d.busId = "1-" + std::to_string(i);
    d.devnum = static_cast<std::uint32_t>(i);
    devices.push_back(d);
  }
  server.onDevlist = [devices] { return ScriptedUsbipServer::DevlistReply(std::uint32_t(devices.size()), devices); };
  // The scanner is the 32nd: each device before it is given back before
  // the next is imported (the server serves one connection at a time).
  server.serialOf = [](const std::string& busId) { return busId == "1-32" ? "00000000051B" : "KBD-" + busId; };
  server.Start();
  // The last argument lists the serials the driver keeps an import for. Only 1-32 matches, so its
  // import is the one kept.
  auto driver = MakeUsbipDriver({"127.0.0.1", server.Port()}, nullptr, &trace, {}, {2000, 1000},
                                {"00000000051B", "00000000051D"});
  std::vector<std::string> paths;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(driver->EnumerateDevicePaths(paths));
  // Imports one at a time, each given back before the next, still fit within 10 s for 32 devices.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(server.Imports(), 32);
  // All 32 looked-at devices are listed, the non-scanner ones included.
  ASSERT_EQ(paths.size(), 32u);
  EXPECT_EQ(paths[0], UsbipDevicePath({"127.0.0.1", server.Port()}, "1-1", "KBD-1-1"));
  EXPECT_EQ(paths[31], UsbipDevicePath({"127.0.0.1", server.Port()}, "1-32", "00000000051B"));
  EXPECT_TRUE(trace.Contains("usbip 127.0.0.1:" + std::to_string(server.Port()) +
                             ": 1000 devices listed, only the first 32 looked at"));
  // The scanner's import was kept: opening it needs no new import.
  const Handle device = driver->Open(paths[31]);
  EXPECT_NE(device, kInvalidHandle);
  EXPECT_EQ(server.Imports(), 32);
  driver->CloseHandle(device);
}

// A server that stops taking data in the middle of a large send: the send
// must hold up neither the thread that started it nor the close, and the
// caller's buffer is its own again once the transfer has completed.
TEST_F(UsbipDriverHostile, ASendTheServerNoLongerTakesHoldsUpNeitherItsStartNorTheClose) {
  // The server stops reading once a bulk OUT submission arrives: endpoint not 0, direction OUT.
  server.stopReadingAt = [](const uip::UrbHeader& h) { return h.ep != 0 && h.direction == uip::USBIP_DIR_OUT; };
  auto driver = MakeDriver();
  DriverUser user(*driver);
  std::vector<std::string> paths;
  ASSERT_TRUE(driver->EnumerateDevicePaths(paths));
  ASSERT_EQ(paths.size(), 1u);
  const Opened o = OpenAll(*driver, paths[0]);
  ASSERT_NE(o.out, kInvalidHandle);
  // More than the socket buffers of both ends take in.
  auto data = std::make_unique<std::vector<std::uint8_t>>(32u << 20, 0x5A);
  Completion write;
  // The start must return at once even though the server takes nothing.
  ASSERT_TRUE(driver->WriteFileEx(o.out, data->data(), std::uint32_t(data->size()), &write.overlapped, OnComplete))
      << "the start of the send waited for the server and failed";
  // Cancelled and closed while the server takes nothing: the transfer ends
  // as aborted, and its buffer may go.
  EXPECT_TRUE(driver->CancelIo(o.out));
  EXPECT_TRUE(driver->CloseHandle(o.out));
  user.Wait(write);
  EXPECT_EQ(write.error, kErrorOperationAborted);
  // Freed only after the aborted completion has run; from then on the driver must not touch the
  // buffer.
  data.reset();
  driver->CloseHandle(o.in);
  driver->CloseHandle(o.device);
}

TEST_F(UsbipDriverHostile, AControlTransferWithoutAnswerTimesOut) {
  // The server ignores every vendor IN control request (bmRequestType 0xC0) and answers the rest.
  server.ignoreControl = [](const uip::SetupPacket& s) { return s[0] == 0xC0; };
  // Built with timeouts {2000, 300}, so the unanswered request below fails within this test's
  // waits.
  auto driver = MakeDriver({2000, 300});
  std::vector<std::string> paths;
  ASSERT_TRUE(driver->EnumerateDevicePaths(paths));
  ASSERT_EQ(paths.size(), 1u);
  const Handle device = driver->Open(paths[0]);
  std::uint8_t data[4] = {1, 2, 3, 4};
  // Preset to 9 so that reading 0 shows a timed-out transfer reports no bytes moved.
  std::uint32_t moved = 9;
  EXPECT_FALSE(Control(*driver, device, SetupOf(0xC0, 5, 0, 0, 4), data, &moved));
  EXPECT_EQ(GetLastError(), kErrorSemTimeout);
  EXPECT_EQ(moved, 0u);
  // The device still answers what it answers.
  std::uint8_t descriptor[18];
  // A standard GET_DESCRIPTOR after the timeout still succeeds, so the timeout did not end the
  // link.
  EXPECT_TRUE(Control(*driver, device, SetupOf(0x80, 6, 0x0100, 0, 18), descriptor, &moved));
  driver->CloseHandle(device);
}

}  // namespace
}  // namespace nimbrel::testing
