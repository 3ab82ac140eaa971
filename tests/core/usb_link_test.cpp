// The USB component over the scripted driver: discovery and hot-plug,
// properties, events, transfers and registers.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "UsbEngineHarness.h"
#include "usb/NcEngine.h"
#include "usb/NcRequests.h"

namespace nimbrel::testing {
namespace {

using namespace usb;

// What the component raised, from whichever thread.
struct Events {
  // One buffer event: its channel, size and buffer as passed, the thread it ran on, and the event
  // ticket current during it.
  struct Buffer {
    int channel;
    int size;
    std::uint8_t* buffer;
    std::thread::id thread;
    std::uint64_t ticket;
  };
  std::mutex mutex;
  std::vector<Buffer> reads, sends;
  // (channel, code) pairs of the error events.
  std::vector<std::pair<int, int>> readErrors, sendErrors;
  int connects = 0;
  int disconnects = 0;
  std::vector<std::thread::id> disconnectThreads;  // where each OnDisconnect ran

  // Installs each recorder on link; the buffer and error recorders lock mutex because buffer
  // events run on the bulk thread, not the test's.
  void Wire(TUSB& link) {
    link.OnReadBufferEnd = [this](int c, int s, std::uint8_t* b) {
      std::lock_guard lock(mutex);
      reads.push_back({c, s, b, std::this_thread::get_id(), EventTicket()});
    };
    link.OnSendBufferEnd = [this](int c, int s, std::uint8_t* b) {
      std::lock_guard lock(mutex);
      sends.push_back({c, s, b, std::this_thread::get_id(), EventTicket()});
    };
    link.OnReadError = [this](int c, int code) {
      std::lock_guard lock(mutex);
      readErrors.emplace_back(c, code);
    };
    link.OnSendError = [this](int c, int code) {
      std::lock_guard lock(mutex);
      sendErrors.emplace_back(c, code);
    };
    link.OnConnect = [this] { ++connects; };
    link.OnDisconnect = [this] {
      std::lock_guard lock(mutex);
      ++disconnects;
      disconnectThreads.push_back(std::this_thread::get_id());
    };
  }
};

// A UsbRig whose events are wired at construction, with a default scanner that Connect attaches.
struct LinkRig : UsbRig {
  Events events;
  ScriptedDriver::Device scanner = ScriptedDriver::Scanner();
  std::uint8_t buffer[512] = {};

  LinkRig() { events.Wire(*link); }
  // Attaches scanner, then activates the link, which enumerates the driver's devices and opens the
  // scanner.
  TNcBulkUSB& Connect() {
    driver.Attach(scanner);
    link->SetActive(true);
    return *link;
  }
  // Counts the occupied slots of the link's device table, whether or not their device was
  // accepted.
  int OpenDevices() const {
    int n = 0;
    for (const auto& d : link->DeviceTable()) n += d != nullptr;
    return n;
  }
};

// ---- Discovery ----

TEST(UsbDiscovery, NoAcceptedScannerLeavesTheLinkInactive) {
  struct Case {
    const char* name;
    // No value means nothing is attached; an empty trace means no trace line is checked.
    std::optional<ScriptedDriver::Device> device;
    bool enumerationFails;
    int deviceObjects;
    const char* trace;
  };
  auto noUnitInString = ScriptedDriver::Scanner();
  // String 3 lacks the unit ID: the device is built, giving one object, but its connect event is
  // ignored.
  noUnitInString.strings[3] = StringBytes("000000000999");
  // The path lacks the unit ID: the device is skipped at enumeration and never opened.
  auto noUnitInPath = ScriptedDriver::Scanner("00000000051B", "\\\\?\\usb#vid_0525&pid_1002#000000000999");
  const Case cases[] = {
      {"nothing attached", std::nullopt, false, 0, ""},
      {"no USB on the machine", ScriptedDriver::Scanner(), true, 0, ""},
      {"no unit ID in the path", noUnitInPath, false, 0, "invalid unit type skip SetupDiEnumDeviceInterfaces"},
      {"no unit ID in string 3", noUnitInString, false, 1, "invalid unit type ignnore NC_DEVICE_EVENT_CONNECTED"},
  };
  for (const Case& c : cases) {
    LinkRig r;
    r.driver.enumerationFails = c.enumerationFails;
    if (c.device) r.driver.Attach(*c.device);
    r.link->SetActive(true);
    EXPECT_FALSE(r.link->Active()) << c.name;
    EXPECT_EQ(r.events.connects, 0) << c.name;
    EXPECT_EQ(r.link->CurrentDevice(), nullptr) << c.name;
    EXPECT_EQ(r.OpenDevices(), c.deviceObjects) << c.name;
    if (*c.trace) {
      EXPECT_TRUE(r.trace.Contains(c.trace)) << c.name;
    }
    // In every case the layer never saw a connected device.
    EXPECT_FALSE(r.layer->DeviceConnected) << c.name;
  }
}

TEST(UsbDiscovery, UnitIdsMatchWhateverTheirCase) {
  LinkRig r;
  // The unit ID in lower case still matches.
  r.scanner = ScriptedDriver::Scanner("00000000051d");
  auto& link = r.Connect();
  EXPECT_TRUE(link.Active());
  EXPECT_EQ(r.events.connects, 1);
  EXPECT_TRUE(r.trace.Contains("connected:00000000051d"));
  const auto lines = r.trace.Lines();
  // The connect trace writes a separator line, the device path, and a closing separator with a
  // newline.
  const auto at = std::find(lines.begin(), lines.end(), "____________");
  ASSERT_NE(at, lines.end());
  ASSERT_GE(lines.end() - at, 3);
  EXPECT_EQ(at[1], r.scanner.path);
  EXPECT_EQ(at[2], "____________\n");
  // IsUsbUnit finds the unit ID anywhere in the text, whatever its case; a null text is no unit.
  EXPECT_TRUE(link.IsUsbUnit("xx00000000051bxx"));
  EXPECT_FALSE(link.IsUsbUnit("00000000051C"));
  EXPECT_FALSE(link.IsUsbUnit(nullptr));
}

// Which scanner a run updates is the operator's choice, never the
// enumeration order's; once chosen (or connected), the run keeps to it.
TEST(UsbDiscovery, TwoScannersWithoutASerialConnectNeitherAndSayHowToChoose) {
  LinkRig r;
  std::vector<std::string> operatorLines;
  // Lines meant for the operator are collected here.
  r.link->SetOperatorLog([&](const std::string& line) { operatorLines.push_back(line); });
  const auto first = ScriptedDriver::Scanner("00000000051B");
  const auto second = ScriptedDriver::Scanner("00000000051D");
  r.driver.Attach(first);
  r.driver.Attach(second);
  r.link->SetActive(true);
  EXPECT_FALSE(r.link->Active());
  EXPECT_EQ(r.events.connects, 0);
  EXPECT_EQ(r.OpenDevices(), 0);
  // With no serial to choose between them, neither unit is opened.
  EXPECT_TRUE(r.driver.Opened().empty());  // neither unit was even opened
  ASSERT_EQ(operatorLines.size(), 1u);
  EXPECT_EQ(operatorLines[0],
            "two scanners attached: " + first.path + ", " + second.path + "; choose one with --serial");
  EXPECT_EQ(r.link->ConnectedSerial(), "");
}

TEST(UsbDiscovery, TheSerialPicksTheScannerByItsTextOrItsUnitId) {
  struct Case {
    const char* serial;
    const char* connected;  // none: no scanner
  } cases[] = {
      {"00000000051D", "00000000051D"},
      {"00000000051d", "00000000051D"},
      {"SN-4711-00000000051B", "SN-4711-00000000051B"},
      {"00000000051B", "SN-4711-00000000051B"},  // the unit-ID part
      {"SN-4711", nullptr},                      // a part that is no unit ID names nothing
      {"00000000051C", nullptr},
  };
  // The serial matches a scanner by its whole string 3 in any case, or by the unit-ID part of it;
  // a part that is not a unit ID picks nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    LinkRig r;
    r.driver.Attach(ScriptedDriver::Scanner("SN-4711-00000000051B"));
    r.driver.Attach(ScriptedDriver::Scanner("00000000051D"));
    r.link->SetSerial(c.serial);
    r.link->SetActive(true);
    EXPECT_EQ(r.link->Active(), c.connected != nullptr);
    EXPECT_EQ(r.events.connects, c.connected ? 1 : 0);
    if (!c.connected) continue;
    EXPECT_EQ(r.link->ConnectedSerial(), c.connected);
    EXPECT_STREQ(r.link->CurrentDevice()->strings[3], c.connected);
    EXPECT_NE(r.link->ConnectedDevicePath().find(c.connected), std::string::npos);
    // The connection is traced with the serial and the path.
    EXPECT_TRUE(r.trace.Contains("scanner " + std::string(c.connected) + " at " + r.link->ConnectedDevicePath()));
  }
}

TEST(UsbDiscovery, AReopenTakesOnlyTheScannerOfTheRun) {
  LinkRig r;
  const auto first = ScriptedDriver::Scanner("00000000051B");
  r.driver.Attach(first);
  r.link->SetActive(true);
  ASSERT_TRUE(r.link->Active());
  EXPECT_EQ(r.link->ConnectedSerial(), "00000000051B");
  EXPECT_EQ(r.link->ConnectedDevicePath(), first.path);
  // The scanner restarts; another unit shows up in its place.
  r.link->SetActive(false);
  r.driver.Remove(first.path);
  r.loop.ProcessMessages();
  const auto other = ScriptedDriver::Scanner("00000000051D");
  r.driver.Attach(other);
  r.link->SetActive(true);
  // The reopen finds only the other unit, refuses it without opening it and traces why; connects
  // stays 1.
  EXPECT_FALSE(r.link->Active());
  EXPECT_EQ(r.events.connects, 1);
  EXPECT_TRUE(r.trace.Contains("another scanner, not connected: " + other.path +
                               " (this run's scanner is 00000000051B)"));
  EXPECT_EQ(r.OpenDevices(), 0) << "the other unit was opened";
  // Both present: the run's own unit, whichever comes first.
  r.driver.Attach(first);
  r.link->SetActive(true);
  EXPECT_TRUE(r.link->Active());
  EXPECT_EQ(r.events.connects, 2);
  EXPECT_STREQ(r.link->CurrentDevice()->strings[3], "00000000051B");
  r.link->SetActive(false);
  // Deactivation leaves no handle open.
  EXPECT_EQ(r.driver.OpenHandles(), 0);
}

TEST(UsbDiscovery, DriverEventsWithoutANoticeWindow) {
  LinkRig r;
  // The driver has an event sink from construction on.
  EXPECT_TRUE(r.driver.HasSink());
  // Without a notice window the link registers no PnP notices.
  r.link->SetEventCaller(nullptr);
  EXPECT_FALSE(r.link->PnpNoticeRegistered());
  // An arrival connects nothing: no window was recorded.
  r.driver.Arrive(r.scanner);
  r.loop.ProcessMessages();
  EXPECT_FALSE(r.link->Active());
  EXPECT_EQ(r.OpenDevices(), 0);
  // A removal of the open scanner closes it.
  r.link->SetActive(true);
  ASSERT_TRUE(r.link->Active());
  // A read left pending when the removal arrives.
  ASSERT_TRUE(r.link->ReadBuffer(2, 512, r.buffer));
  r.loop.ProcessMessages();
  r.driver.Remove(r.scanner.path);
  r.loop.ProcessMessages();
  EXPECT_FALSE(r.link->Active());
  EXPECT_EQ(r.events.disconnects, 1);
  // The removal goes round the bulk thread but is handled on the UI thread.
  EXPECT_EQ(r.events.disconnectThreads, std::vector<std::thread::id>{std::this_thread::get_id()})
      << "OnDisconnect ran off the UI thread";
  EXPECT_EQ(r.OpenDevices(), 0);
  EXPECT_EQ(r.driver.OpenHandles(), 0);
  // The pending read ends with neither a read event nor a read-error event.
  EXPECT_TRUE(r.events.reads.empty());
  EXPECT_TRUE(r.events.readErrors.empty());
}

TEST(UsbDiscovery, WithANoticeWindowArrivalsConnectAndASecondScannerIsIgnored) {
  LinkRig r;
  int window = 0;
  // Any non-null window registers the notices.
  r.link->SetEventCaller(&window);
  EXPECT_TRUE(r.link->PnpNoticeRegistered());
  r.driver.Arrive(r.scanner);
  r.loop.ProcessMessages();
  EXPECT_TRUE(r.link->Active());
  EXPECT_EQ(r.events.connects, 1);
  // A second scanner while one is connected is neither opened nor connected.
  r.driver.Arrive(ScriptedDriver::Scanner("00000000051D"));
  r.loop.ProcessMessages();
  EXPECT_EQ(r.OpenDevices(), 1);
  EXPECT_EQ(r.events.connects, 1);
  // SetEventCaller without a window keeps the window recorded earlier.
  r.link->SetEventCaller(nullptr);
  EXPECT_TRUE(r.link->PnpNoticeRegistered());
}

TEST(UsbDiscovery, DeviceChangeMessages) {
  LinkRig r;
  auto record = MakeDeviceInterfaceBroadcast(r.scanner.path);
  auto volume = record;
  // Byte 4 starts the record's device-type field; 2 marks a volume record, which the link ignores.
  volume[4] = 2;
  struct Case {
    const char* name;
    std::uint32_t message;
    std::uintptr_t wParam;
    const void* lParam;
    int result;
  } cases[] = {
      {"another message", 0x0010, DBT_DEVICEARRIVAL, record.data(), 0},
      {"no record", WM_DEVICECHANGE, DBT_DEVICEARRIVAL, nullptr, 0},
      {"a volume", WM_DEVICECHANGE, DBT_DEVICEARRIVAL, volume.data(), 0},
      {"another change", WM_DEVICECHANGE, 0x8001, record.data(), 0},
      {"removal while none is connected", WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, record.data(), 1},
  };
  // Ignored messages return 0; a removal returns 1 even with nothing connected; none changes the
  // link.
  for (const Case& c : cases) {
    EXPECT_EQ(r.link->EventCall(c.message, c.wParam, c.lParam), c.result) << c.name;
    EXPECT_FALSE(r.link->Active()) << c.name;
    EXPECT_EQ(r.OpenDevices(), 0) << c.name;
  }
  // An arrival through the window's message connects the scanner.
  r.driver.Attach(r.scanner);
  EXPECT_EQ(r.link->EventCall(WM_DEVICECHANGE, DBT_DEVICEARRIVAL, record.data()), 1);
  EXPECT_TRUE(r.link->Active());
  // A record whose size ends the name early names no device of the table.
  auto cut = MakeDeviceInterfaceBroadcast(r.scanner.path);
  // Sets the record's size to the name offset plus 8, so only 8 name bytes count and no table
  // device matches; the removal returns 1 but the link stays active.
  cut[0] = static_cast<std::uint8_t>(kBroadcastNameOffset + 8);
  cut[1] = 0;
  EXPECT_EQ(r.link->EventCall(WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, cut.data()), 1);
  EXPECT_TRUE(r.link->Active());
  // The full record names the open scanner and closes it.
  EXPECT_EQ(r.link->EventCall(WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, record.data()), 1);
  EXPECT_FALSE(r.link->Active());
  EXPECT_EQ(r.events.disconnects, 1);
}

TEST(UsbDiscovery, RemovalOfAScannerThatNeverBecameCurrentKeepsTheSession) {
  LinkRig r;
  const auto second = ScriptedDriver::Scanner("00000000051D");
  // Connected once, the run's scanner is known: a second unit found by a
  // later enumeration is not even opened, and its leaving changes nothing.
  r.Connect();
  r.link->SetActive(false);
  r.driver.Attach(second);
  r.link->SetActive(true);
  ASSERT_TRUE(r.link->Active());
  ASSERT_EQ(r.OpenDevices(), 1);
  // The second unit's removal leaves the session alone: disconnects is still the 1 from the
  // earlier deactivation.
  r.driver.Remove(second.path);
  r.loop.ProcessMessages();
  EXPECT_TRUE(r.link->Active());
  EXPECT_EQ(r.events.disconnects, 1);
  EXPECT_EQ(r.OpenDevices(), 1);
  EXPECT_STREQ(r.link->CurrentDevice()->strings[3], "00000000051B");
}

TEST(UsbDiscovery, AFullDeviceTableRefusesTheArrival) {
  LinkRig r;
  // 128 devices accepted by their paths but not by their string 3 (a
  // serial is given, or more than one scanner would be refused outright).
  r.link->SetSerial("00000000051B");
  // Each path carries the unit ID, so all 128 are opened and fill the table, while string 3 keeps
  // every one from being accepted.
  for (int i = 0; i < 128; ++i) {
    auto d = ScriptedDriver::Scanner("00000000051B", "\\\\?\\usb#" + std::to_string(i) + "#00000000051B");
    d.strings[3] = StringBytes("nobody");
    r.driver.Attach(d);
  }
  r.link->SetActive(true);
  ASSERT_EQ(r.OpenDevices(), 128);
  EXPECT_EQ(r.link->FindEmptyDeviceObjectIndex(), -1);
  r.driver.Attach(r.scanner);
  const auto record = MakeDeviceInterfaceBroadcast(r.scanner.path);
  // The arrival is handled, returning 1, but no slot is free, so the scanner is not opened and the
  // refusal is traced.
  EXPECT_EQ(r.link->EventCall(WM_DEVICECHANGE, DBT_DEVICEARRIVAL, record.data()), 1);
  EXPECT_FALSE(r.link->Active());
  EXPECT_EQ(r.OpenDevices(), 128);
  EXPECT_TRUE(r.trace.Contains("device table full, not opened: " + r.scanner.path));
}

// ---- The component ----

TEST(UsbLink, InactiveLinkQueuesNothing) {
  LinkRig r;
  EXPECT_FALSE(r.link->ReadBuffer(2, 512, r.buffer));
  EXPECT_FALSE(r.link->SendBuffer(1, 512, r.buffer));
  // An inactive link reads every register as 0xFFFFFFFF.
  EXPECT_EQ(r.link->GetRegister(5), 0xFFFFFFFFu);
  r.link->SetRegister(5, 1);
  r.loop.ProcessMessages();
  EXPECT_TRUE(r.driver.Started().empty());
  EXPECT_TRUE(r.driver.ControlRequests().empty());
  // The loop clock did not move, so neither call made a pause.
  EXPECT_EQ(r.loop.NowMs(), 0);  // no pause either
  EXPECT_EQ(r.link->GetDescripterString(3), nullptr);
}

TEST(UsbLink, ActivationIsIdempotent) {
  LinkRig r;
  r.Connect();
  // A second activation neither reconnects nor opens again; a second deactivation raises no second
  // disconnect.
  r.link->SetActive(true);
  EXPECT_EQ(r.events.connects, 1);
  EXPECT_EQ(r.OpenDevices(), 1);
  r.link->SetActive(false);
  r.link->SetActive(false);
  EXPECT_EQ(r.events.disconnects, 1);
}

TEST(UsbLink, ReadsAndSendsOnTheirChannels) {
  LinkRig r;
  auto& link = r.Connect();
  ASSERT_TRUE(link.ReadBuffer(2, 512, r.buffer));
  std::uint8_t frame[512];
  std::memset(frame, 0x11, sizeof frame);
  const std::int64_t before = r.loop.NowMs();
  ASSERT_TRUE(link.SendBuffer(1, 512, frame));
  // A send advances the loop clock by 100 ms.
  EXPECT_EQ(r.loop.NowMs() - before, 100);
  r.loop.ProcessMessages();

  const auto started = r.driver.Started();
  ASSERT_EQ(started.size(), 2u);
  // Channel 2 is pipe 1 (in) and channel 1 is pipe 0 (out).
  EXPECT_EQ(started[0].pipe, 1u);
  EXPECT_TRUE(started[0].in);
  EXPECT_EQ(started[0].buffer, r.buffer);
  EXPECT_EQ(started[0].length, 512u);
  EXPECT_EQ(started[1].pipe, 0u);
  EXPECT_FALSE(started[1].in);
  EXPECT_EQ(r.driver.Writes()[0].bytes, Bytes8(frame, frame + 512));
  EXPECT_EQ(started[0].thread, link.CurrentDevice()->BulkThread.get_id());

  // A short read still reports the length asked for.
  ASSERT_TRUE(r.driver.Complete(1, kErrorSuccess, 100, Bytes8(100, 0x22)));
  r.loop.ProcessMessages();
  ASSERT_EQ(r.events.reads.size(), 1u);
  EXPECT_EQ(r.events.reads[0].channel, 2);
  EXPECT_EQ(r.events.reads[0].size, 512);
  EXPECT_EQ(r.events.reads[0].buffer, r.buffer);
  EXPECT_EQ(r.events.reads[0].thread, link.CurrentDevice()->BulkThread.get_id());
  // Only the 100 bytes returned were written; byte 100 keeps its 0.
  EXPECT_EQ(r.buffer[99], 0x22);
  EXPECT_EQ(r.buffer[100], 0);
  ASSERT_EQ(r.events.sends.size(), 1u);
  EXPECT_EQ(r.events.sends[0].channel, 1);
  EXPECT_EQ(r.events.sends[0].size, 512);
  EXPECT_EQ(r.events.sends[0].buffer, frame);
  // The read event ran with a nonzero ticket that stays current while the link is open.
  EXPECT_NE(r.events.reads[0].ticket, 0u);
  EXPECT_TRUE(link.EventCurrent(r.events.reads[0].ticket));
}

TEST(UsbLink, SendProcessesPendingMessagesBeforeItsPause) {
  LinkRig r;
  auto& link = r.Connect();
  std::int64_t ranAt = -1;
  // A message posted before the send runs at the time taken before the pause, so the send
  // processes pending messages first.
  r.loop.Post([&] { ranAt = r.loop.NowMs(); });
  const std::int64_t before = r.loop.NowMs();
  link.SendBuffer(1, 512, r.buffer);
  EXPECT_EQ(ranAt, before);
}

TEST(UsbLink, FailedTransfersRaiseTheErrorEvents) {
  LinkRig r;
  // Writes stay pending until Complete on pipe 0 fails them.
  r.driver.completeWrites = false;
  auto& link = r.Connect();
  link.ReadBuffer(2, 512, r.buffer);
  link.SendBuffer(1, 512, r.buffer);
  ASSERT_TRUE(r.driver.Complete(1, kErrorIoDevice, 0));
  ASSERT_TRUE(r.driver.Complete(0, kErrorSemTimeout, 0));
  r.loop.ProcessMessages();
  // Both errors report -1 on their channel, and no buffer event follows.
  EXPECT_EQ(r.events.readErrors, (std::vector<std::pair<int, int>>{{2, -1}}));
  EXPECT_EQ(r.events.sendErrors, (std::vector<std::pair<int, int>>{{1, -1}}));
  EXPECT_TRUE(r.events.reads.empty());
  EXPECT_TRUE(r.events.sends.empty());
}

TEST(UsbLink, ChannelsWithoutAPipe) {
  {
    // The second pipe failed to open: the scanner cannot be used, so it is
    // not connected, and nothing of it stays open.
    LinkRig r;
    r.scanner.failingPipeOpens.insert({1, 1});
    auto& link = r.Connect();
    EXPECT_FALSE(link.Active());
    EXPECT_EQ(r.events.connects, 0);
    EXPECT_EQ(r.OpenDevices(), 0);
    EXPECT_EQ(r.driver.OpenHandles(), 0);
    EXPECT_EQ(r.layer->DiagnosticText(), "System_CreateDevice() Failed\n");
    EXPECT_FALSE(link.ReadBuffer(2, 512, r.buffer));
    EXPECT_TRUE(r.driver.Started().empty());
  }
  {
    LinkRig r;
    auto& link = r.Connect();
    // Channels outside 1 to 30 are refused at once.
    EXPECT_FALSE(link.ReadBuffer(0, 512, r.buffer));
    EXPECT_FALSE(link.ReadBuffer(31, 512, r.buffer));
    EXPECT_FALSE(link.SendBuffer(-1, 512, r.buffer));
    // Channel 30 is in range but has no pipe: the call succeeds and the failure comes back as a
    // read error.
    EXPECT_TRUE(link.ReadBuffer(30, 512, r.buffer));
    r.loop.ProcessMessages();
    EXPECT_EQ(r.events.readErrors, (std::vector<std::pair<int, int>>{{30, -1}}));
  }
}

TEST(UsbLink, EventPropertyGatesOnlyTheBufferEvents) {
  LinkRig r;
  // With Event off before connecting, connect and disconnect still fire but buffer events do not.
  r.link->Event = false;
  auto& link = r.Connect();
  EXPECT_EQ(r.events.connects, 1);
  link.ReadBuffer(2, 512, r.buffer);
  link.SendBuffer(1, 512, r.buffer);
  ASSERT_TRUE(r.driver.Complete(1, kErrorSuccess, 512));
  r.loop.ProcessMessages();
  EXPECT_TRUE(r.events.reads.empty());
  EXPECT_TRUE(r.events.sends.empty());
  link.SetActive(false);
  EXPECT_EQ(r.events.disconnects, 1);
}

TEST(UsbLink, ReadPendingAtTheCloseRaisesNothing) {
  LinkRig r;
  auto& link = r.Connect();
  link.ReadBuffer(2, 512, r.buffer);
  r.loop.ProcessMessages();
  ASSERT_EQ(r.driver.Pending().size(), 1u);
  // OnDisconnect comes before any transfer is cancelled.
  int cancelsAtDisconnect = -1;
  link.OnDisconnect = [&] { cancelsAtDisconnect = r.driver.Cancels(); };
  link.SetActive(false);
  EXPECT_EQ(cancelsAtDisconnect, 0);
  EXPECT_GT(r.driver.Cancels(), 0);
  r.loop.ProcessMessages();
  EXPECT_TRUE(r.driver.Pending().empty());
  // The cancelled read is gone from the driver, so no late completion can raise an event.
  EXPECT_FALSE(r.driver.Complete(1, kErrorSuccess, 512));
  EXPECT_TRUE(r.events.reads.empty());
  EXPECT_TRUE(r.events.readErrors.empty());
  // Nothing is left in flight.
  EXPECT_EQ(r.loop.inFlight().Count(), 0);
}

TEST(UsbLink, ReadCompletingAfterDeactivationRaisesNothing) {
  LinkRig r;
  r.driver.completeWrites = false;
  auto& link = r.Connect();
  // The bulk thread is held inside a send completion while the scanner's
  // answer to the read arrives behind it, and the link closes meanwhile.
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  // The send handler holds the bulk thread until release is set.
  link.OnSendBufferEnd = [&](int, int, std::uint8_t*) {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  link.ReadBuffer(2, 512, r.buffer);
  link.SendBuffer(1, 512, r.buffer);
  ASSERT_TRUE(r.driver.Complete(0, kErrorSuccess, 512));
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  // The read completes while the bulk thread is still held.
  ASSERT_TRUE(r.driver.Complete(1, kErrorSuccess, 512, Bytes8(512, 7)));
  link.SetActive(false);
  EXPECT_EQ(r.layer->ParkedCount(), 1u);  // not waited for: it is inside a handler
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // After release the parked thread is joined; the read completion queued behind it raised
  // nothing.
  r.layer->JoinParked();
  EXPECT_TRUE(r.events.reads.empty());
  EXPECT_TRUE(r.events.readErrors.empty());
  EXPECT_EQ(r.loop.inFlight().Count(), 0);
}

TEST(UsbLink, Registers) {
  LinkRig r;
  auto& link = r.Connect();
  r.driver.SetRegisterValue(0x21, 0xCAFEF00D);
  EXPECT_EQ(link.GetRegister(0x121), 0xCAFEF00Du);  // the low 8 bits name the register
  link.SetRegister(0x09, 0x12345678);
  r.loop.ProcessMessages();
  const auto controls = r.driver.ControlRequests();
  ASSERT_GE(controls.size(), 2u);
  // The read ran on this thread, the write on the control thread.
  const auto& read = controls[controls.size() - 2];
  const auto& write = controls.back();
  EXPECT_EQ(read.setup, (std::array<std::uint8_t, 8>{0xC0, 0x21, 0, 0, 0, 0, 4, 0}));
  EXPECT_EQ(read.thread, std::this_thread::get_id());
  // SetRegister splits the value little-endian over the value and index fields: 0x12345678 gives
  // 0x78 0x56 0x34 0x12.
  EXPECT_EQ(write.setup, (std::array<std::uint8_t, 8>{0x40, 0x09, 0x78, 0x56, 0x34, 0x12, 4, 0}));
  EXPECT_EQ(write.thread, link.CurrentDevice()->ControlThread.get_id());
  // The data stage carries the buffer as it stands: the last value read.
  EXPECT_EQ(write.data, (Bytes8{0x0D, 0xF0, 0xFE, 0xCA}));
  EXPECT_EQ(r.driver.Register(0x09), 0x12345678u);

  // A failed read returns what the buffer held.
  r.driver.SetFailure(r.scanner.path, "vendor-in", kErrorGenFailure);
  EXPECT_EQ(link.GetRegister(0x21), 0xCAFEF00Du);
}

TEST(UsbLink, ResetWithPowerSave) {
  LinkRig r;
  auto& link = r.Connect();
  // One driver reset, then 0x58 written to register 0.
  link.ResetUSB_PowerSave();
  r.loop.ProcessMessages();
  EXPECT_EQ(r.driver.Resets(), 1);
  EXPECT_EQ(r.driver.Register(0), 0x58u);
  r.driver.SetFailure(r.scanner.path, "reset", kErrorGenFailure);
  link.ResetUSB_PowerSave();
  // A failed reset is traced.
  EXPECT_TRUE(r.trace.Contains("DeviceIoControl(): IOCTL_NCBULK_RESET_DEVICE fail"));
}

TEST(UsbLink, DescriptorStrings) {
  LinkRig r;
  auto& link = r.Connect();
  EXPECT_STREQ(link.GetDescripterString(3), "00000000051B");
  EXPECT_STREQ(link.GetDescripterString(1), "Tavix");
  // Only indexes 1 and 3 are filled; 0, an out-of-range index and a negative one give null.
  EXPECT_EQ(link.GetDescripterString(0), nullptr);
  EXPECT_EQ(link.GetDescripterString(10), nullptr);
  EXPECT_EQ(link.GetDescripterString(-1), nullptr);
}

TEST(UsbLink, TicketsGoStaleWhenTheLinkClosesOrReopens) {
  LinkRig r;
  auto& link = r.Connect();
  link.ReadBuffer(2, 512, r.buffer);
  r.loop.ProcessMessages();
  ASSERT_TRUE(r.driver.Complete(1, kErrorSuccess, 512));
  r.loop.ProcessMessages();
  ASSERT_EQ(r.events.reads.size(), 1u);
  const std::uint64_t ticket = r.events.reads[0].ticket;
  EXPECT_TRUE(link.EventCurrent(ticket));
  // EventTicket is 0 outside an event.
  EXPECT_EQ(EventTicket(), 0u);  // outside an event
  link.SetActive(false);
  // Closing makes the ticket stale, and reopening does not revive it.
  EXPECT_FALSE(link.EventCurrent(ticket));
  link.SetActive(true);
  ASSERT_TRUE(link.Active());
  EXPECT_FALSE(link.EventCurrent(ticket));
}

TEST(UsbLink, DestroyingAnActiveLinkClosesWithoutOnDisconnect) {
  LinkRig r;
  r.Connect();
  r.link->ReadBuffer(2, 512, r.buffer);
  r.loop.ProcessMessages();
  // Destroying the link closes without OnDisconnect, closes every handle, clears DeviceConnected
  // and removes its sink from the driver.
  r.link.reset();
  EXPECT_EQ(r.events.disconnects, 0);
  EXPECT_EQ(r.driver.OpenHandles(), 0);
  EXPECT_FALSE(r.layer->DeviceConnected);
  EXPECT_FALSE(r.driver.HasSink());
  EXPECT_EQ(r.loop.inFlight().Count(), 0);
}

TEST(UsbDiscovery, ADisconnectOfADeviceWithoutAUnitIdIsIgnoredAndTraced) {
  LinkRig r;
  auto refused = ScriptedDriver::Scanner("00000000051D");
  refused.strings[3] = StringBytes("other");
  r.driver.Attach(refused);
  // The path is copied into a layer block, as System_CreateDevice takes it.
  char* path = static_cast<char*>(NcMalloc(*r.layer, refused.path.size() + 1));
  std::memcpy(path, refused.path.c_str(), refused.path.size() + 1);
  const DevicePtr device = System_CreateDevice(*r.layer, path);
  ASSERT_NE(device, nullptr);
  // The event kind is set by hand and fed to the link's handler; string 3 has no unit ID, so the
  // event is traced, ignored and returns 0.
  device->eventKind = NC_DEVICE_EVENT_DISCONNECTED;
  EXPECT_EQ(r.link->DeviceEventHandler(device.get()), 0);
  EXPECT_TRUE(r.trace.Contains("invalid unit type ignnore NC_DEVICE_EVENT_DISCONNECTED"));
  EXPECT_EQ(r.events.disconnects, 0);
  // Built by the test, so the test destroys it.
  System_DestroyDevice(device.get());
}

TEST(UsbLink, DestroyingTheLinkTearsDownScannersThatWereRefused) {
  LinkRig r;
  auto refused = ScriptedDriver::Scanner("00000000051D");
  refused.strings[3] = StringBytes("other");
  r.driver.Attach(refused);
  // The refused scanner stays open although the link is inactive.
  r.link->SetActive(true);
  EXPECT_FALSE(r.link->Active());
  EXPECT_GT(r.driver.OpenHandles(), 0);
  // Destroying the link tears down the refused scanner too.
  r.link.reset();
  EXPECT_EQ(r.driver.OpenHandles(), 0);
}

}  // namespace
}  // namespace nimbrel::testing
