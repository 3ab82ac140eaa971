// The transfer engine: device objects, endpoint objects, queues, worker
// threads and teardown.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "UsbEngineHarness.h"

namespace nimbrel::testing {
namespace {

using namespace usb;

// Copies text, with its terminating zero, into a block from the layer's NcMalloc;
// System_CreateDevice is handed such a block, and the caller frees it only when no device was
// built.
char* NcText(UsbLayer& layer, const std::string& text) {
  char* copy = static_cast<char*>(NcMalloc(layer, text.size() + 1));
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// A device object built by the engine, its threads not yet started.
struct EngineRig {
  // Counts the transfers the scripted driver has in flight; being declared first, it is built
  // before driver and layer and destroyed after them.
  platform::InFlight inFlight;
  ScriptedDriver driver{&inFlight};
  // Built on driver, so it must follow driver in the member list.
  UsbLayer layer{driver};
  ScriptedDriver::Device scanner = ScriptedDriver::Scanner();
  // Empty until Build succeeds; the destructor destroys the device only when it is set.
  DevicePtr device;

  // Destroys the device in the body, while layer and driver still exist, then joins the threads
  // the layer parked during teardown, such as a bulk thread still inside a handler.
  ~EngineRig() {
    if (device) System_DestroyDevice(device.get());
    layer.JoinParked();
  }
  // Tests change scanner (descriptors, failures) before calling this, since the driver gets it
  // through Attach before System_CreateDevice opens its path.
  DevicePtr Build() {
    driver.Attach(scanner);
    char* path = NcText(layer, scanner.path);
    device = System_CreateDevice(layer, path);
    if (!device) NcFree(path);  // still ours when the build failed
    return device;
  }
  // DeviceConnected is set before the threads start; threads started without it end at once.
  void Connect() {
    layer.DeviceConnected = true;
    StartDeviceThreads(device);
  }
  // True once nothing is in flight; the predicate never cuts the wait short, so false means ten
  // seconds passed with work still in flight.
  bool WaitIdle() {
    return inFlight.WaitIdleOr([] { return false; }, std::chrono::seconds(10));
  }
};

TEST(UsbEngine, ChannelsFollowTheEndpointDescriptors) {
  EngineRig r;
  const DevicePtr device = r.Build();
  ASSERT_NE(device, nullptr);
  // The default scanner describes two endpoints: channel 1 out and channel 2 in, channels counting
  // from 1.
  EXPECT_EQ(device->endpointCount, 2u);
  EXPECT_EQ(device->endpoints[0].channel, 1u);
  EXPECT_FALSE(device->endpoints[0].in);
  EXPECT_EQ(device->endpoints[1].channel, 2u);
  EXPECT_TRUE(device->endpoints[1].in);
  // Channel n is pipe n - 1; each pipe is opened twice.
  const std::string pipe0 = r.scanner.path + "\\INTERFACE_0x00\\PIPE_0x00";
  const std::string pipe1 = r.scanner.path + "\\INTERFACE_0x00\\PIPE_0x01";
  // The device path is opened once, then each pipe twice, so each endpoint has separate handles
  // for queued and blocking transfers.
  EXPECT_EQ(r.driver.Opened(), (std::vector<std::string>{r.scanner.path, pipe0, pipe0, pipe1, pipe1}));
  EXPECT_NE(device->endpoints[0].queuedHandle, device->endpoints[0].blockingHandle);
  // The control endpoint has no pipe of its own and queues on the device handle.
  EXPECT_EQ(device->controlEndpoint.queuedHandle, device->deviceHandle);
  EXPECT_EQ(device->state, kDeviceOpen);
  EXPECT_EQ(device->usable, kDeviceOpen);
  EXPECT_STREQ(device->strings[3], "00000000051B");
  EXPECT_STREQ(device->devicePath, r.scanner.path.c_str());
}

TEST(UsbEngine, EndpointDescriptorsBeyondThirtyAreIgnored) {
  EngineRig r;
  std::vector<Bytes8> descriptors{InterfaceBytes(31)};
  // 31 endpoint descriptors whose addresses cycle through 0x81 to 0x8F; the endpoint count stops
  // at 30 whatever the addresses are.
  for (int i = 0; i < 31; ++i) descriptors.push_back(EndpointBytes(static_cast<std::uint8_t>(0x81 + i % 15)));
  r.scanner.configuration = ConfigurationBytes(descriptors);
  const DevicePtr device = r.Build();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->endpointCount, 30u);
  // Channel 30 is pipe 29, 0x1d, the last one opened; descriptor 31 opens nothing.
  EXPECT_EQ(r.driver.Opened().back(), r.scanner.path + "\\INTERFACE_0x00\\PIPE_0x1d");
}

// A device whose pipes cannot be opened cannot be used: no device object,
// nothing left open, and the pipe open's error is the last error.
TEST(UsbEngine, PipeThatFailsToOpenFailsTheBuild) {
  // Each pair names a pipe and which of its two opens fails: pipe 1's first, pipe 1's second, pipe
  // 0's second; every case must leave no device and no open handle.
  const std::pair<unsigned, int> failing[] = {{1, 1}, {1, 2}, {0, 2}};
  for (const auto& [pipe, nth] : failing) {
    EngineRig r;
    r.scanner.failingPipeOpens.insert({pipe, nth});
    SetLastError(kErrorSuccess);
    const DevicePtr device = r.Build();
    EXPECT_EQ(device, nullptr) << pipe << "/" << nth;
    EXPECT_EQ(GetLastError(), kErrorFileNotFound) << pipe << "/" << nth;
    // The diagnostic names the pipe whose open failed, e.g. PIPE_0x01 for pipe 1.
    EXPECT_EQ(r.layer.DiagnosticText(),
              "Error, pipe creation failure: " + r.scanner.path + "\\INTERFACE_0x00\\PIPE_0x0" + std::to_string(pipe));
    EXPECT_EQ(r.driver.OpenHandles(), 0) << pipe << "/" << nth;
  }
}

TEST(UsbEngine, BuildFailuresGiveNoDeviceObject) {
  struct Case {
    const char* failing;
    const char* diagnostic;
  } cases[] = {
      {"device", "System_CreateDevice(): Ping() error!\n"},
      {"config-header", "System_CreateDevice(): GetConfiguration() failed\n"},
      {"string1", "System_CreateDevice(): GetStringDescriptors() failed\n"},
  };
  for (const Case& c : cases) {
    EngineRig r;
    // Each case makes one named driver step fail with kErrorGenFailure and expects its own
    // diagnostic line.
    r.scanner.failures[c.failing] = kErrorGenFailure;
    EXPECT_EQ(r.Build(), nullptr) << c.failing;
    EXPECT_EQ(r.layer.DiagnosticText(), c.diagnostic);
    EXPECT_EQ(r.driver.OpenHandles(), 0) << c.failing;  // the device handle is closed again
  }
  EngineRig r;
  // An interface that announces one endpoint with no endpoint descriptor after it makes
  // ParseConfiguration fail.
  r.scanner.configuration = ConfigurationBytes({InterfaceBytes(1)});
  EXPECT_EQ(r.Build(), nullptr);
  EXPECT_EQ(r.layer.DiagnosticText(), "System_CreateDevice(): ParseConfiguration() failed\n");
  EngineRig gone;
  // The device path itself cannot be opened; the diagnostic carries the Win32 status text.
  gone.scanner.failOpen = true;
  EXPECT_EQ(gone.Build(), nullptr);
  EXPECT_EQ(gone.layer.DiagnosticText(), "System_CreateDevice(): CreateFile() failed WIN32 Status 00000005: Access is denied.");
}

TEST(UsbEngine, TransfersQueuedBeforeTheBulkThreadRunsStartInQueueOrderOnOneWake) {
  EngineRig r;
  std::vector<Bytes8> descriptors{InterfaceBytes(3), EndpointBytes(0x01), EndpointBytes(0x82), EndpointBytes(0x03)};
  r.scanner.configuration = ConfigurationBytes(descriptors);
  // Writes stay pending, so each transfer is only started, never completed, and the start order
  // can be read back.
  r.driver.completeWrites = false;
  const DevicePtr device = r.Build();
  ASSERT_NE(device, nullptr);
  std::uint8_t buffers[3][16] = {};
  // Queued in the order 3, 1, 2 rather than channel order, so the start order shows the queue
  // order; each stays at status 1 while queued.
  for (int channel : {3, 1, 2}) {
    NC_ENDPOINT_OBJECT& ep = device->endpoints[channel - 1];
    ep.Request.buffer = buffers[channel - 1];
    ep.Request.length = 16;
    NcH_EpTransfer(&ep);
    EXPECT_EQ(ep.status, 1);
  }
  EXPECT_EQ(r.inFlight.Count(), 3);  // queued, none started
  // Only now do the threads start; a single wake of the bulk thread must start all three.
  r.Connect();
  ASSERT_TRUE(r.WaitIdle());
  const auto started = r.driver.Started();
  ASSERT_EQ(started.size(), 3u);
  // Pipes 2, 0, 1 are channels 3, 1, 2: the order of queuing.
  EXPECT_EQ(started[0].pipe, 2u);
  EXPECT_EQ(started[1].pipe, 0u);
  EXPECT_EQ(started[2].pipe, 1u);
  EXPECT_EQ(started[0].thread, device->BulkThread.get_id());
  EXPECT_EQ(started[1].thread, started[0].thread);
  EXPECT_EQ(started[2].thread, started[0].thread);
  // Bit 7 of an endpoint address marks an in endpoint, so 0x01 made channel 1 out and 0x82 made
  // channel 2 in.
  EXPECT_TRUE(started[1].in == false && started[2].in == true);
}

// Handler that records, under its mutex, each call's channel and the status seen at that moment,
// plus the thread it ran on; it always returns 0.
struct Recorder {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::uint32_t, int>> calls;  // channel, status
  // Thread of the most recent handler call.
  std::thread::id thread;

  std::function<int(NC_ENDPOINT_OBJECT*)> Handler() {
    return [this](NC_ENDPOINT_OBJECT* ep) {
      std::lock_guard lock(mutex);
      calls.emplace_back(ep->channel, ep->status.load());
      thread = std::this_thread::get_id();
      cv.notify_all();
      return 0;
    };
  }
  std::size_t Count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
};

TEST(UsbEngine, EachDeviceWakesOnlyItsOwnThreads) {
  EngineRig r;
  const DevicePtr first = r.Build();
  // A second scanner with another unit ID, on the same driver and layer.
  auto second = ScriptedDriver::Scanner("00000000051D");
  r.driver.Attach(second);
  // Built directly, not through the rig, so this test destroys it itself at the end.
  const DevicePtr other = System_CreateDevice(r.layer, NcText(r.layer, second.path));
  ASSERT_NE(other, nullptr);
  r.Connect();
  StartDeviceThreads(other);
  std::uint8_t buffer[2][512];
  // Each of 20 rounds queues one transfer on both devices and waits for both, giving 40 starts
  // whose threads are checked below.
  for (int round = 0; round < 20; ++round) {
    for (int d = 0; d < 2; ++d) {
      NC_ENDPOINT_OBJECT& ep = (d == 0 ? first : other)->endpoints[0];
      ep.Request = {buffer[d], 512, DoNothing};
      NcH_EpTransfer(&ep);
    }
    ASSERT_TRUE(r.WaitIdle()) << round;
  }
  const auto started = r.driver.Started();
  ASSERT_EQ(started.size(), 40u);
  for (const auto& t : started) {
    // Each start must have run on the bulk thread of the device it names.
    EXPECT_EQ(t.thread, (t.device == r.scanner.path ? first : other)->BulkThread.get_id());
  }
  System_DestroyDevice(other.get());
}

TEST(UsbEngine, CompletionsRunTheirHandlerOnTheBulkThread) {
  struct Case {
    std::uint32_t error;
    std::uint32_t bytes;
    int status;
  } cases[] = {{kErrorSuccess, 100, 0}, {kErrorIoDevice, 0, -1}};
  for (const Case& c : cases) {
    EngineRig r;
    const DevicePtr device = r.Build();
    r.Connect();
    Recorder rec;
    std::uint8_t buffer[512];
    NC_ENDPOINT_OBJECT& ep = device->endpoints[1];
    ep.Request = {buffer, 512, rec.Handler()};
    NcH_EpTransfer(&ep);
    // The first wait lets the bulk thread start the read; the second lets it handle the
    // completion.
    ASSERT_TRUE(r.WaitIdle());
    // Pipe 1 is channel 2, the in endpoint.
    ASSERT_TRUE(r.driver.Complete(1, c.error, c.bytes, Bytes8(512, 0x5A)));
    ASSERT_TRUE(r.WaitIdle());
    ASSERT_EQ(rec.Count(), 1u);
    EXPECT_EQ(rec.calls[0], std::make_pair(2u, c.status));
    // byteCount takes the count the driver reported, not the 512 asked for.
    EXPECT_EQ(ep.byteCount, c.bytes);
    EXPECT_EQ(rec.thread, device->BulkThread.get_id());
  }
}

TEST(UsbEngine, TransferThatCannotStartFailsThroughItsHandler) {
  EngineRig r;
  const DevicePtr device = r.Build();
  r.Connect();
  Recorder rec;
  std::uint8_t buffer[512];
  // Channel 5 has no pipe: beyond the endpoint count.
  NC_ENDPOINT_OBJECT& ep = device->endpoints[4];
  ep.Request = {buffer, 512, rec.Handler()};
  // Channel 5 is past the endpoint count of 2, so it has no pipe handle: the transfer fails
  // through its handler with status -1 on the bulk thread, and the driver starts nothing.
  NcH_EpTransfer(&ep);
  ASSERT_TRUE(r.WaitIdle());
  ASSERT_EQ(rec.Count(), 1u);
  EXPECT_EQ(rec.calls[0], std::make_pair(5u, -1));
  EXPECT_EQ(rec.thread, device->BulkThread.get_id());
  EXPECT_EQ(r.layer.DiagnosticText(), "NcH_EpTransfer():  WIN32 Status 00000006: The handle is invalid.");
  EXPECT_TRUE(r.driver.Started().empty());
}

TEST(UsbEngine, QueuedControlTransfersCallTheirHandlerUnlessTheDeviceIsGoneOrFailing) {
  struct Case {
    std::uint32_t error;  // 0: the transfer succeeds
    bool handlerCalled;
    int status;
  } cases[] = {
      {kErrorSuccess, true, 0},
      {kErrorGenFailure, false, -1},
      {kErrorDeviceNotConnected, false, -1},
      {kErrorInvalidParameter, true, -1},
      {kErrorSemTimeout, true, -1},
  };
  // Gen-failure and not-connected errors end the transfer at -1 without calling its handler;
  // invalid-parameter and timeout errors call it with -1.
  for (const Case& c : cases) {
    EngineRig r;
    if (c.error != kErrorSuccess) r.scanner.failures["vendor-out"] = c.error;
    const DevicePtr device = r.Build();
    r.Connect();
    Recorder rec;
    std::uint8_t data[4] = {1, 2, 3, 4};
    NC_ENDPOINT_OBJECT& ep = device->controlEndpoint;
    ep.Request = {data, 4, rec.Handler()};
    // USB setup layout: request type 0x40 (vendor, host to device), request 9, value bytes 0x34
    // 0x12, index 0, length 4 to match data.
    const std::uint8_t setup[8] = {0x40, 9, 0x34, 0x12, 0, 0, 4, 0};
    std::memcpy(device->setupPacket, setup, 8);
    NcH_EpTransfer(&ep);
    ASSERT_TRUE(r.WaitIdle()) << c.error;
    EXPECT_EQ(rec.Count(), c.handlerCalled ? 1u : 0u) << c.error;
    EXPECT_EQ(ep.status, c.status) << c.error;
    if (c.handlerCalled) {
      EXPECT_EQ(rec.thread, device->ControlThread.get_id());
    }
    const auto controls = r.driver.ControlRequests();
    ASSERT_FALSE(controls.empty());
    // In every case the request itself was issued on the control thread.
    EXPECT_EQ(controls.back().thread, device->ControlThread.get_id());
  }
}

// The control thread works off queued transfers while the UI thread makes
// blocking ones on the same device: each transfer's setup and data stages
// stay together (the device's controlIo lock), or a setup packet would go
// with another transfer's data.
TEST(UsbEngine, ControlTransfersOfTheControlThreadAndTheUiThreadNeverInterleave) {
  EngineRig r;
  // A pause after each setup stage widens the gap in which another thread's setup could slip in.
  r.driver.PauseAfterControlSetup(std::chrono::microseconds(200));
  const DevicePtr device = r.Build();
  ASSERT_NE(device, nullptr);
  r.Connect();
  std::uint8_t data[4] = {};
  NC_ENDPOINT_OBJECT& ep = device->controlEndpoint;
  ep.Request = {data, 4, DoNothing};
  // Each round queues a write of i to register 7 for the control thread, then makes a blocking
  // read of register 8 on this thread, overwriting setupPacket right after queuing.
  for (std::uint8_t i = 0; i < 200; ++i) {
    const std::uint8_t queued[8] = {0x40, 7, i, 0, 0, 0, 4, 0};
    std::memcpy(device->setupPacket, queued, 8);
    NcH_EpTransfer(&ep);
    const std::uint8_t blocking[8] = {0xC0, 8, 0, 0, 0, 0, 4, 0};
    std::memcpy(device->setupPacket, blocking, 8);
    NcH_EpTransferAndBlock(&ep);
  }
  ASSERT_TRUE(r.WaitIdle()) << "the queued control transfers did not end";
  EXPECT_EQ(r.driver.InterleavedControlTransfers(), 0);
  // Queued writes run in queue order, so the last one, i = 199, is what register 7 holds.
  EXPECT_EQ(r.driver.Register(7), 199u);
}

TEST(UsbEngine, QueuedControlTransferKeepsItsOwnSetupPacket) {
  EngineRig r;
  const DevicePtr device = r.Build();
  std::uint8_t data[4] = {};
  NC_ENDPOINT_OBJECT& ep = device->controlEndpoint;
  ep.Request = {data, 4, DoNothing};
  // Both writes are queued before any thread runs, with setupPacket overwritten between them; each
  // transfer must still send the setup it was queued with.
  for (std::uint8_t reg : {7, 8}) {
    const std::uint8_t setup[8] = {0x40, reg, reg, 0, 0, 0, 4, 0};
    std::memcpy(device->setupPacket, setup, 8);
    NcH_EpTransfer(&ep);
  }
  r.Connect();
  ASSERT_TRUE(r.WaitIdle());
  // Register 7 got value byte 7 and register 8 got 8, so neither took the other's packet.
  EXPECT_EQ(r.driver.Register(7), 7u);
  EXPECT_EQ(r.driver.Register(8), 8u);
}

TEST(UsbEngine, BlockingControlTransferNeedsAConnectedDevice) {
  // Run once with and once without DeviceConnected; the threads are never started here.
  for (bool connected : {true, false}) {
    EngineRig r;
    const DevicePtr device = r.Build();
    // Register 3 holds 0x11223344; a 4-byte read returns it little-endian, so data[0] is 0x44.
    r.driver.SetRegisterValue(3, 0x11223344);
    std::uint8_t data[4] = {};
    NC_ENDPOINT_OBJECT& ep = device->controlEndpoint;
    ep.Request = {data, 4, DoNothing};
    const std::uint8_t setup[8] = {0xC0, 3, 0, 0, 0, 0, 4, 0};
    std::memcpy(device->setupPacket, setup, 8);
    r.layer.DeviceConnected = connected;
    EXPECT_EQ(NcH_EpTransferAndBlock(&ep), connected ? 0 : -1);
    // The transfer itself went through either way.
    EXPECT_EQ(data[0], 0x44);
    // Without a connected device the call returns -1 and status stays at 1.
    EXPECT_EQ(ep.status, connected ? 0 : 1);
  }
}

TEST(UsbEngine, TeardownCancelsClosesAndCompletesPendingTransfersWithError) {
  EngineRig r;
  const DevicePtr device = r.Build();
  r.Connect();
  Recorder rec;
  std::uint8_t buffer[512];
  NC_ENDPOINT_OBJECT& ep = device->endpoints[1];
  ep.Request = {buffer, 512, rec.Handler()};
  NcH_EpTransfer(&ep);
  ASSERT_TRUE(r.WaitIdle());
  ASSERT_EQ(r.driver.Pending().size(), 1u);

  // Teardown order: mark closing first so the cancelled read's completion is dropped, then cancel,
  // close handles, complete what remains with error, and destroy.
  MarkClosing(device.get());
  System_CancelAllTransfers(device.get());
  System_CloseAllEndpointHandles(device.get());
  EXPECT_EQ(r.driver.OpenHandles(), 0);
  EXPECT_TRUE(r.driver.Pending().empty());
  // The completion of the cancelled read runs no handler: the state is closing.
  EXPECT_EQ(rec.Count(), 0u);
  // Runs the pending read's handler with status -1 on the calling thread.
  CompleteAllTransferWithError(device.get());
  ASSERT_EQ(rec.Count(), 1u);  // on this thread, as teardown does
  EXPECT_EQ(rec.calls[0], std::make_pair(2u, -1));
  EXPECT_EQ(rec.thread, std::this_thread::get_id());
  // Destroy joins both threads and clears configuration and devicePath; the object itself stays
  // alive through the DevicePtr.
  System_DestroyDevice(device.get());
  EXPECT_FALSE(device->BulkThread.joinable());
  EXPECT_FALSE(device->ControlThread.joinable());
  EXPECT_EQ(device->configuration, nullptr);
  EXPECT_EQ(device->devicePath, nullptr);
  EXPECT_TRUE(r.WaitIdle());
}

TEST(UsbEngine, QueuesNotWorkedOffAtTeardownReleaseTheirWork) {
  EngineRig r;
  const DevicePtr device = r.Build();
  std::uint8_t buffer[512];
  // Three transfers are queued while no thread runs: two bulk, one control.
  device->endpoints[0].Request = {buffer, 512, DoNothing};
  device->endpoints[1].Request = {buffer, 512, DoNothing};
  device->controlEndpoint.Request = {buffer, 4, DoNothing};
  NcH_EpTransfer(&device->endpoints[0]);
  NcH_EpTransfer(&device->endpoints[1]);
  NcH_EpTransfer(&device->controlEndpoint);
  EXPECT_EQ(r.inFlight.Count(), 3);
  // Threads that end at once: no device connected.
  StartDeviceThreads(device);
  // Destroy releases the queued work: the in-flight count drops to 0 and nothing was started.
  System_DestroyDevice(device.get());
  EXPECT_EQ(r.inFlight.Count(), 0);
  EXPECT_TRUE(r.driver.Started().empty());
}

TEST(UsbEngine, CleanUpDestroysEveryDeviceOfTheTable) {
  EngineRig r;
  DeviceTableSlots table;
  // count need not match the table; NcH_CleanUp sets it to 0.
  std::uint32_t count = 2;
  table[3] = r.Build();
  // The table now holds the device, so the rig must not destroy it too.
  r.device.reset();
  r.layer.DeviceConnected = true;
  StartDeviceThreads(table[3]);
  // A second reference keeps the object alive after NcH_CleanUp empties the slot, so its threads
  // and state can still be checked.
  const DevicePtr held = table[3];
  // Clears DeviceConnected, destroys each device of the table, closes all handles, joins the
  // threads and leaves state at kDeviceClosing.
  NcH_CleanUp(r.layer, table, count);
  EXPECT_FALSE(r.layer.DeviceConnected);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(table[3], nullptr);
  EXPECT_EQ(r.driver.OpenHandles(), 0);
  EXPECT_FALSE(held->BulkThread.joinable());
  EXPECT_EQ(held->state, kDeviceClosing);
}

}  // namespace
}  // namespace nimbrel::testing
