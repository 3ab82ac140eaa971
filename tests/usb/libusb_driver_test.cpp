// The libusb backend under an unmodified libusb, against scanners emulated
// with umockdev.

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/Trace.h"
#include "usb/EmulatedUsb.h"
#include "usb/LibusbDriver.h"

namespace nimbrel::testing {
namespace {

using usb::DeviceEventKind;
using usb::Handle;
using usb::kInvalidHandle;

// The default scanner's two endpoints: pipe 0 is its OUT endpoint and pipe 1 its IN endpoint, so
// PipePath(0) and PipePath(1) reach these two, and pipe 2 names none.
constexpr std::uint8_t kOut = 0x01;  // pipe 0x00
constexpr std::uint8_t kIn = 0x82;   // pipe 0x01
// Paths of this backend read "usb:<port>:<address in three digits>:<serial>". This one is the
// default scanner on port 1-4 at address 2, so another address or port makes another path.
const std::string kScannerPath = "usb:1-4:002:00000000051B";

// Takes the string by value and returns the upper-cased copy. Each char goes through unsigned char
// because std::toupper is undefined for negative values other than EOF.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// What the transfer engine accepts: a unit ID anywhere in the path, in any case.
bool Accepted(const std::string& path) {
  // Worked: "usb:1-7:008:00000000051d" upper-cases to "...051D" and is accepted.
  // "usb:1-2:003:KBD-4711" and a path with an empty serial are not.
  const std::string p = Upper(path);
  return p.find("00000000051B") != std::string::npos || p.find("00000000051D") != std::string::npos;
}

// Collects the arrival and removal events that the driver reports from libusb's own threads, so a
// test thread can wait for a count of them and then read them in the order they came.
class DeviceEvents {
 public:
  usb::DeviceEventSink Sink() {
    // The sink runs on a libusb thread: it appends the event under the mutex and wakes every
    // waiter to re-check the count.
    return [this](DeviceEventKind kind, const std::string& path) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(kind, path);
      changed_.notify_all();
    };
  }
  // At most 5 s: false (and a failure that says so) when fewer came.
  bool WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate form of wait_for re-checks the count after each wake, so a spurious wake does
    // not end the wait. It returns false only when 5 s pass with fewer than count events.
    if (changed_.wait_for(lock, std::chrono::seconds(5), [&] { return events_.size() >= count; })) return true;
    ADD_FAILURE() << "only " << events_.size() << " device events of " << count << " came within 5 s";
    return false;
  }
  std::vector<std::pair<DeviceEventKind, std::string>> All() {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so the caller can inspect it while the sink keeps
    // appending.
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<DeviceEventKind, std::string>> events_;
};

// One asynchronous transfer and what its completion routine saw.
struct Completion {
  // Routine finds its way back to this Completion through overlapped->hEvent, which it reads as
  // the pointer given here. The Completion therefore has to stay at its address until its routine
  // has run.
  usb::Overlapped overlapped{this};
  bool ran = false;
  // Starts at all ones, so a routine that never ran cannot pass for a success: the tests compare
  // this field with kErrorSuccess.
  std::uint32_t error = 0xFFFFFFFF;
  std::uint32_t bytes = 0;
  // The thread the routine ran on. The tests compare it with the thread that started the transfer.
  std::thread::id thread;
};

// The completion routine for every transfer in this file. It records the system error, the byte
// count and the running thread into the Completion, and sets ran, which ends WaitFor's loop.
void Routine(std::uint32_t error, std::uint32_t bytes, usb::Overlapped* overlapped) {
  auto* c = static_cast<Completion*>(overlapped->hEvent);
  c->ran = true;
  c->error = error;
  c->bytes = bytes;
  c->thread = std::this_thread::get_id();
}

// The calling thread's alertable wait, until the routine has run; at most
// 5 s, then a failure that says so.
bool WaitFor(const Completion& c) {
  // The deadline comes first: the timer cannot fire before it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Set by the timer thread once 5 s pass, so the alertable wait below wakes even if no completion
  // routine ever runs.
  usb::WakeEvent timeUp;
  std::mutex mutex;
  std::condition_variable stop;
  bool done = false;
  // The timer waits on a condition variable rather than sleeping. Once the routine has run, it can
  // be stopped at once and joined without waiting out the 5 s.
  std::thread timer([&] {
    std::unique_lock lock(mutex);
    if (!stop.wait_for(lock, std::chrono::seconds(5), [&] { return done; })) timeUp.Set();
  });
  while (!c.ran && std::chrono::steady_clock::now() < deadline) usb::AlertableWait(timeUp);
  {
    // done changes under the mutex the timer waits with, so the timer cannot miss the notify
    // between checking done and going to sleep.
    std::lock_guard lock(mutex);
    done = true;
  }
  stop.notify_all();
  // Joined before returning, since the timer's lambda refers to locals of this frame.
  timer.join();
  // This adds a failure, but the caller gets false and may go on. Its checks then see the
  // Completion's starting values.
  if (!c.ran) ADD_FAILURE() << "the transfer's completion routine did not run within 5 s";
  return c.ran;
}

// The five fields of a USB setup packet; Control packs them into the 8 bytes the USB standard lays
// out.
struct SetupPacket {
  std::uint8_t bmRequestType, bRequest;
  std::uint16_t wValue, wIndex, wLength;
};

struct ControlResult {
  bool ok = false;
  std::uint32_t error = 0;
  std::uint32_t returned = 0;
};

// Runs a control transfer as two device-control requests: CONTROL_SETUP hands over the 8-byte
// setup packet, then CONTROL_DATA runs the data stage over size bytes of data. ok is true only
// when both succeed, error holds GetLastError of the step that failed, and returned holds the data
// stage's byte count.
ControlResult Control(usb::Driver& driver, Handle device, const SetupPacket& s, std::uint8_t* data, std::uint32_t size) {
  // The 16-bit fields go low byte first, as USB sends them. Worked: wValue 0x0303 and wIndex
  // 0x0409 become the bytes 03 03 09 04.
  std::uint8_t packet[8] = {s.bmRequestType,
                            s.bRequest,
                            static_cast<std::uint8_t>(s.wValue),
                            static_cast<std::uint8_t>(s.wValue >> 8),
                            static_cast<std::uint8_t>(s.wIndex),
                            static_cast<std::uint8_t>(s.wIndex >> 8),
                            static_cast<std::uint8_t>(s.wLength),
                            static_cast<std::uint8_t>(s.wLength >> 8)};
  ControlResult r;
  std::uint32_t returned = 0;
  // A failed setup ends the transfer here: the data stage is never asked for, and returned stays
  // 0.
  if (!driver.DeviceIoControl(device, usb::IOCTL_NCBULK_CONTROL_SETUP, packet, 8, packet, 8, &returned)) {
    r.error = usb::GetLastError();
    return r;
  }
  r.ok = driver.DeviceIoControl(device, usb::IOCTL_NCBULK_CONTROL_DATA, data, size, data, size, &r.returned);
  r.error = r.ok ? 0 : usb::GetLastError();
  return r;
}

// Reads the device handle's last USBD status through its device-control request, and expects
// exactly 4 bytes back.
std::uint32_t LastUsbdStatus(usb::Driver& driver, Handle device) {
  // A starting value that no status in these tests has, so a request that wrote nothing shows as a
  // wrong status rather than a plausible one.
  std::uint32_t status = 0x12345678;
  std::uint32_t returned = 0;
  EXPECT_TRUE(driver.DeviceIoControl(device, usb::IOCTL_NCBULK_GET_LAST_USBD_STATUS, &status, 4, &status, 4, &returned));
  EXPECT_EQ(returned, 4u);
  return status;
}

// A byte pattern that differs from seed to seed, so a buffer filled by the wrong transfer shows.
// Worked: seed 3 gives 3, 10, 17, 24 and so on, with values wrapping modulo 256.
std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

// Gives each test its own umockdev testbed with the default scanner, a trace, an operator log and
// a libusb driver that reports device events into events.
class LibusbDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    usb::DriverOptions options;
    options.inFlight = &inFlight;
    options.trace = &trace;
    // The driver may call the operator log from any of its threads. The lines are therefore
    // guarded by logMutex and read back as a copy through OperatorLines.
    options.operatorLog = [this](const std::string& line) {
      std::lock_guard lock(logMutex);
      operatorLines.push_back(line);
    };
    // Short limits, so that a transfer the device never completes fails in
    // a second (the program's are 10 s + 1 s per MB for a write, 5 s for a
    // control transfer).
    driver = usb::MakeLibusbDriver(options, {1000, 1000});
    // The sink is set at once, so no arrival or removal during a test is missed.
    driver->SetDeviceEventSink(events.Sink());
  }

  Handle OpenOrFail(const std::string& path) {
    // EXPECT rather than ASSERT: a failed open is reported with its path and error, and the test
    // goes on with kInvalidHandle, whose later calls then fail too.
    const Handle h = driver->Open(path);
    EXPECT_NE(h, kInvalidHandle) << path << ": error " << usb::GetLastError();
    return h;
  }
  // PipeSuffix(0, pipe) picks pipe number pipe of interface 0: 0 is the OUT endpoint and 1 the IN
  // endpoint of kScannerPath.
  std::string PipePath(unsigned pipe) const { return kScannerPath + usb::PipeSuffix(0, pipe); }
  std::vector<std::string> OperatorLines() {
    std::lock_guard lock(logMutex);
    return operatorLines;
  }

  // Members are destroyed in reverse order: the driver first, then the trace, then the testbed,
  // and inFlight last, since both the testbed and the driver hold its address.
  platform::InFlight inFlight;
  EmulatedUsb usb{&inFlight};
  // The default profile is the scanner that the tests reach at kScannerPath.
  EmulatedDevice& scanner = usb.Add(UsbDeviceProfile{});
  platform::Trace trace;
  DeviceEvents events;
  std::mutex logMutex;
  std::vector<std::string> operatorLines;
  std::unique_ptr<usb::Driver> driver;  // last: goes before the testbed
};

// ---- Enumeration ----

TEST_F(LibusbDriverTest, ListsEveryDeviceByItsSerialAndOpensNone) {
  // Every device with a serial is listed, whether it is the scanner or not. The device without a
  // serial keeps an empty last field. The hub (device class 0x09) is left out whatever its serial.
  // The serial port belongs to another subsystem, and the scanner's interface node is not a device
  // of its own.
  UsbDeviceProfile keyboard;
  keyboard.sysfsName = "1-2";
  keyboard.address = 3;
  keyboard.serial = "KBD-4711";
  auto& other = usb.Add(keyboard);
  UsbDeviceProfile noSerial;
  noSerial.sysfsName = "1-5.1";
  noSerial.address = 5;
  noSerial.hasSerial = false;
  usb.Add(noSerial);
  UsbDeviceProfile hub;
  hub.sysfsName = "1-5";
  hub.address = 4;
  hub.deviceClass = 0x09;
  hub.serial = "00000000051D";  // a hub is never the scanner, whatever it says
  usb.Add(hub);
  usb.AddSerialPort();
  usb.AddInterfaceOf(scanner);

  std::vector<std::string> paths;
  ASSERT_TRUE(driver->EnumerateDevicePaths(paths));
  // The list runs in port order 1-2, 1-4, 1-5.1, not in the order the devices were added. Worked:
  // port 1-2, address 3 and serial KBD-4711 give "usb:1-2:003:KBD-4711".
  EXPECT_EQ(paths, (std::vector<std::string>{"usb:1-2:003:KBD-4711", kScannerPath, "usb:1-5.1:005:"}));
  EXPECT_TRUE(Accepted(paths[1]));
  EXPECT_FALSE(Accepted(paths[0]));
  EXPECT_FALSE(Accepted(paths[2]));
  // The serials came from sysfs: nobody's device was opened for them.
  EXPECT_EQ(scanner.Opens(), 0);
  EXPECT_EQ(other.Opens(), 0);
}

// Without a bus, the driver fails enumeration, clears a list that held something, says so in
// exactly one trace line and opens nothing. A machine with only a serial port counts the same.
TEST(LibusbNoUsb, MachineWithoutUsbSubsystemHasNoScanner) {
  for (const bool serialPort : {false, true}) {
    SCOPED_TRACE(serialPort ? "another subsystem only" : "empty machine");
    EmulatedUsb machine(nullptr, /*withBus=*/false);
    if (serialPort) machine.AddSerialPort();
    platform::Trace trace;
    usb::DriverOptions options;
    options.trace = &trace;
    auto driver = usb::MakeLibusbDriver(options);
    // Starts non-empty, to show that a failed enumeration clears the caller's list.
    std::vector<std::string> paths{"stale"};
    EXPECT_FALSE(driver->EnumerateDevicePaths(paths));
    EXPECT_TRUE(paths.empty());
    const auto lines = trace.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("no USB subsystem"), std::string::npos) << lines[0];
    EXPECT_EQ(driver->Open(kScannerPath), kInvalidHandle);
  }
}

// ---- Opening ----

TEST_F(LibusbDriverTest, RefusesPathsThatNameNoPresentDeviceOrPipe) {
  struct Case {
    const char* what;
    std::string path;
  };
  // Each path differs from kScannerPath in one field. So a device is matched on port, address and
  // serial together, and a pipe only within the interface's endpoints.
  const Case cases[] = {
      {"pipe beyond the endpoints", kScannerPath + usb::PipeSuffix(0, 2)},
      {"another serial at the same place", "usb:1-4:002:00000000051D"},
      {"another address (replugged)", "usb:1-4:009:00000000051B"},
      {"another port", "usb:1-3:002:00000000051B"},
      {"not a path of this backend", "\\\\?\\usb#vid_fff0&pid_0001#00000000051B"},
      {"no address", "usb:1-4::00000000051B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared first, so the error checked after is the one this Open set.
    usb::SetLastError(0);
    EXPECT_EQ(driver->Open(c.path), kInvalidHandle);
    EXPECT_EQ(usb::GetLastError(), usb::kErrorFileNotFound);
  }
  // A refused open claims nothing on the scanner that is present.
  EXPECT_EQ(scanner.Claims(), 0);
}

// The device handle claims nothing. The first pipe open detaches the kernel driver and claims the
// interface, and every later pipe shares that claim and the one libusb handle. The claim is
// released and the driver rebound only when the last pipe closes, whenever the device handle
// closes.
TEST_F(LibusbDriverTest, PipesShareOneClaimOfTheInterfaceTakenFromItsKernelDriver) {
  UsbDeviceProfile profile;
  profile.sysfsName = "1-6";
  profile.address = 7;
  profile.serial = "00000000051D";
  profile.kernelDriverBound = true;
  auto& bound = usb.Add(profile);
  const std::string path = "usb:1-6:007:00000000051D";

  const Handle device = OpenOrFail(path);
  EXPECT_TRUE(bound.KernelDriverBound());  // the device handle alone claims nothing
  const Handle pipes[] = {OpenOrFail(path + usb::PipeSuffix(0, 0)), OpenOrFail(path + usb::PipeSuffix(0, 1)),
                          OpenOrFail(path + usb::PipeSuffix(0, 0)), OpenOrFail(path + usb::PipeSuffix(0, 1))};
  EXPECT_FALSE(bound.KernelDriverBound());
  EXPECT_EQ(bound.Claims(), 1);
  EXPECT_EQ(bound.Opens(), 1);  // one libusb handle under all five

  // Closing the device handle and three of the four pipes releases nothing, since the fourth pipe
  // still holds the claim.
  EXPECT_TRUE(driver->CloseHandle(device));
  for (Handle h : {pipes[0], pipes[1], pipes[2]}) EXPECT_TRUE(driver->CloseHandle(h));
  EXPECT_EQ(bound.Releases(), 0);
  EXPECT_TRUE(driver->CloseHandle(pipes[3]));
  EXPECT_EQ(bound.Releases(), 1);
  EXPECT_TRUE(bound.KernelDriverBound());  // given back at the last close

  // A handle that is already closed is refused, not closed twice.
  EXPECT_FALSE(driver->CloseHandle(pipes[3]));
  EXPECT_EQ(usb::GetLastError(), usb::kErrorInvalidHandle);
}

// Opening a device node needs write access to it; root has it anyway, so
// the test thread gives up its right to override file permissions.
class WithoutFileOverride {
 public:
  // As root, drops the three file-permission overrides from the thread's effective set for this
  // object's lifetime. For any other user nothing is needed, since mode 0 already denies access.
  WithoutFileOverride() {
    if (::geteuid() != 0) return;
    // Version 3 of the capability interface takes two data structs, hence the arrays of two.
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    // If the current set cannot be read, nothing is lowered and restore_ stays false, so the
    // destructor leaves the thread as it is.
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2];
    std::memcpy(lowered, saved_, sizeof lowered);
    // All three capability numbers are below 32, so they lie in the first data struct and only its
    // effective set needs clearing. The permitted bits stay, which lets the destructor raise them
    // again.
    const unsigned bits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);
    lowered[0].effective &= ~bits;
    // Only a lowering that succeeded is undone later.
    restore_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~WithoutFileOverride() {
    if (restore_) ::syscall(SYS_capset, &header_, saved_);
  }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool restore_ = false;
};

// The scanner's device node gets mode 0, so opening a pipe fails with access denied. Of two such
// failures, only the first gives an operator line, which points at the udev rule in the source
// tree and at the README section on it.
TEST_F(LibusbDriverTest, PermissionErrorTellsTheOperatorWhatToDoOnce) {
  const std::string node = usb.RootDir() + scanner.DevNode();
  ASSERT_EQ(::chmod(node.c_str(), 0), 0) << std::strerror(errno);
  {
    WithoutFileOverride lowered;
    for (int attempt = 0; attempt < 2; ++attempt) {
      usb::SetLastError(0);
      EXPECT_EQ(driver->Open(PipePath(0)), kInvalidHandle);
      EXPECT_EQ(usb::GetLastError(), usb::kErrorAccessDenied);
    }
  }
  const auto lines = OperatorLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("packaging/udev/70-nimbrel-scanner.rules"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("README"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Scanner access over USB (udev rule)"), std::string::npos) << lines[0];
}

// The same failure with options.udevRule set: the hint names that installed rule and no longer
// points into the source tree.
TEST_F(LibusbDriverTest, PermissionHintOfAnInstalledUpdaterNamesTheInstalledRule) {
  usb::DriverOptions options;
  options.inFlight = &inFlight;
  options.trace = &trace;
  options.operatorLog = [this](const std::string& line) {
    std::lock_guard lock(logMutex);
    operatorLines.push_back(line);
  };
  options.udevRule = "/usr/lib/udev/rules.d/70-nimbrel-scanner.rules";
  // A new driver in place of SetUp's, differing only in udevRule. It needs the sink set again.
  driver = usb::MakeLibusbDriver(options);
  driver->SetDeviceEventSink(events.Sink());

  const std::string node = usb.RootDir() + scanner.DevNode();
  ASSERT_EQ(::chmod(node.c_str(), 0), 0) << std::strerror(errno);
  {
    WithoutFileOverride lowered;
    EXPECT_EQ(driver->Open(PipePath(0)), kInvalidHandle);
  }
  const auto lines = OperatorLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Install the udev rule /usr/lib/udev/rules.d/70-nimbrel-scanner.rules as"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("packaging/udev"), std::string::npos) << lines[0];
}

// An interface held by another program, or by a kernel driver that will not
// let go: the pipe does not open, with an error and an operator line of its
// own (not the permission hint, and BUSY is not "Access is denied").
TEST_F(LibusbDriverTest, AnInterfaceThatCannotBeClaimedSaysWhy) {
  // Each case makes a device whose interface cannot be taken in one way, and gives the error and
  // the words the operator line must carry.
  struct Case {
    const char* name;
    bool claimedElsewhere;
    bool stuck;
    std::uint32_t error;
    const char* line;
  } cases[] = {
      {"claimed by another program", true, false, usb::kErrorBusy, "is in use by another program"},
      {"kernel driver cannot be detached", false, true, usb::kErrorDeviceInUse, "cannot be detached"},
  };
  // Each case gets its own port and address, so one case's device does not answer for the next.
  // Worked: address 10 gives "usb:1-10:010:00000000051D", and the next case uses 11.
  int address = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsbDeviceProfile profile;
    profile.sysfsName = "1-" + std::to_string(address);
    profile.address = address;
    profile.serial = "00000000051D";
    profile.kernelDriverBound = c.stuck;
    profile.kernelDriverStuck = c.stuck;
    profile.claimedByAnotherProgram = c.claimedElsewhere;
    auto& held = usb.Add(profile);
    char path[64];
    std::snprintf(path, sizeof path, "usb:1-%d:%03d:00000000051D", address, address);
    ++address;
    // Counts only the lines that this case adds.
    const auto before = OperatorLines().size();
    usb::SetLastError(0);
    EXPECT_EQ(driver->Open(std::string(path) + usb::PipeSuffix(0, 0)), kInvalidHandle);
    EXPECT_EQ(usb::GetLastError(), c.error);
    // The error's message text must not read as a permission problem.
    EXPECT_NE(usb::SystemErrorMessage(c.error), "Access is denied.");
    const auto lines = OperatorLines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_NE(lines.back().find(c.line), std::string::npos) << lines.back();
    // The line names the device's port, such as "1-10", and carries no udev hint.
    EXPECT_NE(lines.back().find(profile.sysfsName), std::string::npos) << lines.back();
    EXPECT_EQ(lines.back().find("udev"), std::string::npos) << lines.back();
    EXPECT_EQ(held.Claims(), 0);
    EXPECT_EQ(held.KernelDriverBound(), c.stuck);  // a driver that would not go is still there
  }
}

// ---- Device-control requests ----

TEST_F(LibusbDriverTest, DriverAnswersItsVersionAndReleaseBuild) {
  const Handle device = OpenOrFail(kScannerPath);
  struct Case {
    std::uint32_t code;
    std::uint32_t expected;
  };
  // The driver answers both requests itself, with no input buffer and 4 bytes of output each.
  for (const Case c : {Case{usb::IOCTL_NCBULK_GET_DRIVER_VERSION, 0x03020730}, Case{usb::IOCTL_NCBULK_IS_CHECKED_BUILD, 0}}) {
    // Seeded, so an output that was never written cannot match.
    std::uint32_t value = 0xDEADBEEF, returned = 0;
    EXPECT_TRUE(driver->DeviceIoControl(device, c.code, nullptr, 0, &value, 4, &returned));
    EXPECT_EQ(value, c.expected);
    EXPECT_EQ(returned, 4u);
  }
  // Requests that the driver answers by itself leave the last USBD status at success.
  EXPECT_EQ(LastUsbdStatus(*driver, device), usb::USBD_STATUS_SUCCESS);
  EXPECT_TRUE(driver->CloseHandle(device));
}

TEST_F(LibusbDriverTest, DescriptorsAndStringsThroughControlRequests) {
  const Handle device = OpenOrFail(kScannerPath);
  // Built from the same profile that the emulated device answers from.
  const auto config = ConfigurationDescriptor(scanner.profile());
  // The serial as a USB string descriptor: length 26, type 3, then the 12 characters in UTF-16LE
  // at 2 bytes each, so 2 + 12 × 2 = 26.
  const std::vector<std::uint8_t> serial = {26, 3, '0', 0, '0', 0, '0', 0, '0', 0, '0', 0, '0', 0, '0', 0,
                                            '0', 0, '0', 0, '5', 0, '1', 0, 'B', 0};
  struct Case {
    const char* what;
    SetupPacket setup;
    std::vector<std::uint8_t> expected;
  };
  // Each setup is a standard GET_DESCRIPTOR (request 6, device to host 0x80). The descriptor type
  // is in wValue's high byte and its index in the low byte. The string request carries the
  // language 0x0409 that the languages descriptor lists.
  const Case cases[] = {
      {"device descriptor", {0x80, 6, 0x0100, 0, 18}, DeviceDescriptor(scanner.profile())},
      {"configuration head", {0x80, 6, 0x0200, 0, 9}, {config.begin(), config.begin() + 9}},
      {"whole configuration", {0x80, 6, 0x0200, 0, static_cast<std::uint16_t>(config.size())}, config},
      {"languages", {0x80, 6, 0x0300, 0, 256}, {4, 3, 0x09, 0x04}},
      {"serial number string", {0x80, 6, 0x0303, 0x0409, 256}, serial},
      {"shorter answer than asked", {0x80, 6, 0x0100, 0, 64}, DeviceDescriptor(scanner.profile())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Filled with 0xEE and sized to wLength, so bytes the device did not send stay visible until
    // the resize.
    std::vector<std::uint8_t> buffer(c.setup.wLength, 0xEE);
    const ControlResult r = Control(*driver, device, c.setup, buffer.data(), c.setup.wLength);
    ASSERT_TRUE(r.ok) << r.error;
    // Worked: the last case asks for 64 bytes and the device sends its 18-byte descriptor, so
    // returned is 18, not 64.
    EXPECT_EQ(r.returned, c.expected.size());  // the data stage's byte count
    buffer.resize(r.returned);
    EXPECT_EQ(buffer, c.expected);
  }
  const auto controls = scanner.Controls();
  // Each case reached the device as exactly one control transfer, and the fifth is the serial
  // request.
  ASSERT_EQ(controls.size(), std::size(cases));
  EXPECT_EQ(controls[4].wValue, 0x0303);
  EXPECT_EQ(controls[4].wIndex, 0x0409);
  EXPECT_TRUE(driver->CloseHandle(device));
}

TEST_F(LibusbDriverTest, VendorRegisterWriteAndRead) {
  const Handle device = OpenOrFail(kScannerPath);
  // Register 265 is request 9: the value travels in wValue and wIndex.
  std::uint8_t stage[4] = {0xA1, 0xA2, 0xA3, 0xA4};
  // 0x40 is a vendor request from host to device. Worked: wValue 0x5678 and wIndex 0x1234 make the
  // register value 0x12345678, with the high half from wIndex. The 4 data bytes reach the device
  // unchanged as the data stage.
  ControlResult r = Control(*driver, device, {0x40, 9, 0x5678, 0x1234, 4}, stage, 4);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.returned, 4u);
  EXPECT_EQ(scanner.Register(9), 0x12345678u);
  ASSERT_EQ(scanner.Controls().size(), 1u);
  EXPECT_EQ(scanner.Controls()[0].data, (std::vector<std::uint8_t>{0xA1, 0xA2, 0xA3, 0xA4}));

  // The read side: 0xC0 is a vendor request from device to host, and register 3 comes back as 4
  // bytes, least significant first.
  scanner.SetRegister(3, 0xCAFEF00D);
  std::uint8_t value[4] = {};
  r = Control(*driver, device, {0xC0, 3, 0, 0, 4}, value, 4);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.returned, 4u);
  // Worked: 0xCAFEF00D arrives as 0D F0 FE CA. The top byte is cast to 32 bits first, so the shift
  // by 24 does not reach int's sign bit.
  EXPECT_EQ(value[0] | value[1] << 8 | value[2] << 16 | static_cast<std::uint32_t>(value[3]) << 24, 0xCAFEF00Du);
  EXPECT_TRUE(driver->CloseHandle(device));
}

TEST_F(LibusbDriverTest, ControlDataStageNeverReachesPastTheBuffer) {
  const Handle device = OpenOrFail(kScannerPath);
  std::uint8_t small[8];
  std::memset(small, 0xEE, sizeof small);
  std::uint32_t returned = 77;
  // No setup yet.
  EXPECT_FALSE(driver->DeviceIoControl(device, usb::IOCTL_NCBULK_CONTROL_DATA, small, 8, small, 8, &returned));
  // A data stage with no setup before it is a wrong call, not a transfer.
  EXPECT_EQ(usb::GetLastError(), usb::kErrorInvalidParameter);
  // An 18-byte request into 8 bytes, either way.
  const ControlResult in = Control(*driver, device, {0x80, 6, 0x0100, 0, 18}, small, sizeof small);
  EXPECT_FALSE(in.ok);
  EXPECT_EQ(in.error, usb::kErrorInsufficientBuffer);
  const ControlResult out = Control(*driver, device, {0x40, 1, 0, 0, 18}, small, sizeof small);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, usb::kErrorInsufficientBuffer);
  EXPECT_EQ(std::count(small, small + 8, 0xEE), 8);
  EXPECT_TRUE(scanner.Controls().empty());  // nothing went to the device
  // Pipe handles take no device-control requests.
  const Handle pipe = OpenOrFail(PipePath(0));
  std::uint32_t version = 0;
  EXPECT_FALSE(driver->DeviceIoControl(pipe, usb::IOCTL_NCBULK_GET_DRIVER_VERSION, nullptr, 0, &version, 4, &returned));
  EXPECT_TRUE(driver->CloseHandle(pipe));
  EXPECT_TRUE(driver->CloseHandle(device));
}

TEST_F(LibusbDriverTest, ResetResetsTheDevice) {
  const Handle device = OpenOrFail(kScannerPath);
  std::uint32_t returned = 0;
  // Reset takes no buffers and reaches the device exactly once.
  EXPECT_TRUE(driver->DeviceIoControl(device, usb::IOCTL_NCBULK_RESET_DEVICE, nullptr, 0, nullptr, 0, &returned));
  EXPECT_EQ(scanner.Resets(), 1);
  EXPECT_TRUE(driver->CloseHandle(device));
}

// How a failed transfer shows: the completion's system error and the
// device's last USBD status.
TEST_F(LibusbDriverTest, FailedTransfersSetSystemErrorAndUsbdStatus) {
  // Each case makes the device fail its next transfer on one endpoint with a URB status, a
  // negative errno as the kernel reports it. The test then checks both the error the caller sees
  // and the last USBD status that the device handle keeps.
  struct Case {
    const char* what;
    std::uint8_t endpoint;  // 0: a control transfer
    int urbStatus;
    std::uint32_t error;
    std::uint32_t usbd;
  };
  const Case cases[] = {
      {"control stall", 0, -EPIPE, usb::kErrorGenFailure, usb::USBD_STATUS_STALL_PID},
      {"bulk read stall", kIn, -EPIPE, usb::kErrorGenFailure, usb::USBD_STATUS_STALL_PID},
      {"bulk write stall", kOut, -EPIPE, usb::kErrorGenFailure, usb::USBD_STATUS_STALL_PID},
      {"read overflow", kIn, -EOVERFLOW, usb::kErrorGenFailure, usb::USBD_STATUS_DATA_OVERRUN},
      {"protocol error", kIn, -EPROTO, usb::kErrorGenFailure, usb::USBD_STATUS_REQUEST_FAILED},
      {"device gone", kIn, -ESHUTDOWN, usb::kErrorDeviceNotConnected, usb::USBD_STATUS_DEV_NOT_RESPONDING},
  };
  // All three handles stay open across the cases, so each case starts with the previous case's
  // status still stored and must overwrite it.
  const Handle device = OpenOrFail(kScannerPath);
  const Handle out = OpenOrFail(PipePath(0));
  const Handle in = OpenOrFail(PipePath(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the next transfer on this endpoint fails; endpoint 0 stands for the control pipe.
    scanner.FailNext(c.endpoint, c.urbStatus);
    if (c.endpoint == 0) {
      std::uint8_t data[18];
      const ControlResult r = Control(*driver, device, {0x80, 6, 0x0100, 0, 18}, data, 18);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, c.error);
    } else {
      // Pipe cases run as one asynchronous transfer, waited for on this thread. A failed transfer
      // reports 0 bytes.
      std::vector<std::uint8_t> buffer(512, 0x55);
      Completion done;
      const bool started = c.endpoint == kIn
                               ? driver->ReadFileEx(in, buffer.data(), 512, &done.overlapped, Routine)
                               : driver->WriteFileEx(out, buffer.data(), 512, &done.overlapped, Routine);
      ASSERT_TRUE(started);
      WaitFor(done);
      EXPECT_EQ(done.error, c.error);
      EXPECT_EQ(done.bytes, 0u);
    }
    // The status is read through the device handle even when a pipe failed, so it is kept per
    // device, not per pipe.
    EXPECT_EQ(LastUsbdStatus(*driver, device), c.usbd);
  }
  for (Handle h : {in, out, device}) EXPECT_TRUE(driver->CloseHandle(h));
}

// A stalled pipe is cleared on the device (USBDEVFS_CLEAR_HALT with the
// pipe's endpoint address), and the pipe moves data again afterwards.
TEST_F(LibusbDriverTest, ClearPipeHaltReachesTheDeviceForThatPipesEndpoint) {
  const Handle device = OpenOrFail(kScannerPath);
  const Handle out = OpenOrFail(PipePath(0));
  const Handle in = OpenOrFail(PipePath(1));
  // Stalls the next read, then clears each pipe's halt. The device records the endpoint addresses
  // in the order they were cleared.
  scanner.FailNext(kIn, -EPIPE);
  std::vector<std::uint8_t> buffer(512, 0);
  Completion stalled;
  ASSERT_TRUE(driver->ReadFileEx(in, buffer.data(), 512, &stalled.overlapped, Routine));
  WaitFor(stalled);
  EXPECT_EQ(stalled.error, usb::kErrorGenFailure);
  EXPECT_EQ(LastUsbdStatus(*driver, device), usb::USBD_STATUS_STALL_PID);

  EXPECT_TRUE(driver->ClearPipeHalt(in)) << "error " << usb::GetLastError();
  // Pipe 1 maps to endpoint 0x82 and pipe 0 to 0x01.
  EXPECT_EQ(scanner.ClearedHalts(), (std::vector<std::uint8_t>{kIn}));
  EXPECT_TRUE(driver->ClearPipeHalt(out)) << "error " << usb::GetLastError();
  EXPECT_EQ(scanner.ClearedHalts(), (std::vector<std::uint8_t>{kIn, kOut}));

  // Data queued after the clear comes through in full, so the pipe works again.
  const std::vector<std::uint8_t> answer = Pattern(512, 41);
  scanner.QueueIn(kIn, answer);
  Completion again;
  ASSERT_TRUE(driver->ReadFileEx(in, buffer.data(), 512, &again.overlapped, Routine));
  WaitFor(again);
  EXPECT_EQ(again.error, usb::kErrorSuccess);
  EXPECT_EQ(again.bytes, 512u);
  EXPECT_EQ(buffer, answer);

  // Only a pipe has a halt to clear.
  EXPECT_FALSE(driver->ClearPipeHalt(device));
  EXPECT_EQ(usb::GetLastError(), usb::kErrorInvalidParameter);
  // 9999 is no handle that the driver gave out, which is a different error from a handle of the
  // wrong kind.
  EXPECT_FALSE(driver->ClearPipeHalt(9999));
  EXPECT_EQ(usb::GetLastError(), usb::kErrorInvalidHandle);
  // A device that has gone cannot be asked.
  scanner.Vanish();
  // After Vanish, the clear fails as not connected, and the device's list stays at the two earlier
  // clears.
  EXPECT_FALSE(driver->ClearPipeHalt(in));
  EXPECT_EQ(usb::GetLastError(), usb::kErrorDeviceNotConnected);
  EXPECT_EQ(scanner.ClearedHalts().size(), 2u);
  for (Handle h : {in, out, device}) driver->CloseHandle(h);
}

// A write, or a control transfer, that the device never completes is a
// failed transfer after its time limit; it never waits for ever.
TEST_F(LibusbDriverTest, TransfersTheDeviceNeverCompletesFailWithATimeout) {
  // The program's default limits: 10 s for a write before its size term, and 5 s for a control
  // transfer.
  EXPECT_EQ(usb::LibusbTimeouts{}.writeBaseMs, 10000u);
  EXPECT_EQ(usb::LibusbTimeouts{}.controlMs, 5000u);
  // The size term as the expectations give it: 512 bytes add 1000 ms and 52428800 bytes add 53000
  // ms to the 10000 ms base, so a part megabyte still counts as a whole second.
  EXPECT_EQ(usb::BulkWriteTimeoutMs(10000, 512), 11000u);
  EXPECT_EQ(usb::BulkWriteTimeoutMs(10000, 52428800), 63000u);
  const Handle device = OpenOrFail(kScannerPath);
  const Handle out = OpenOrFail(PipePath(0));
  // Should a limit be missing, the device vanishes after 15 s, which ends
  // the wait (and fails the test).
  std::atomic<bool> done{false}, rescued{false};
  // Checks done every 100 ms, 150 times, so 15 s in all. Only if the test is still running by then
  // does it make the device vanish, which ends any hung wait and fails the test through rescued.
  std::thread watchdog([&] {
    for (int i = 0; i < 150 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!done) {
      rescued = true;
      scanner.Vanish();
    }
  });
  // Runs each kind of transfer against a device that never completes it, under the fixture's
  // limits of 1000 ms each.
  for (const std::uint8_t endpoint : {kOut, std::uint8_t{0}}) {
    SCOPED_TRACE(endpoint ? "bulk write" : "control transfer");
    scanner.NeverComplete(endpoint);
    const auto start = std::chrono::steady_clock::now();
    std::uint32_t error = 0;
    if (endpoint == 0) {
      std::uint8_t data[18];
      const ControlResult r = Control(*driver, device, {0x80, 6, 0x0100, 0, 18}, data, 18);
      EXPECT_FALSE(r.ok);
      error = r.error;
    } else {
      std::vector<std::uint8_t> buffer(512, 0x55);
      Completion c;
      ASSERT_TRUE(driver->WriteFileEx(out, buffer.data(), 512, &c.overlapped, Routine));
      WaitFor(c);
      EXPECT_EQ(c.bytes, 0u);
      error = c.error;
    }
    EXPECT_FALSE(rescued) << "the transfer had no time limit";
    EXPECT_EQ(error, usb::kErrorSemTimeout);
    // Not earlier than 900 ms: the failure comes from the limit, with some leeway below the 1000
    // ms it is set to.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  }
  // Set before the join, so the watchdog ends within one 100 ms sleep.
  done = true;
  watchdog.join();
  for (Handle h : {out, device}) driver->CloseHandle(h);
}

// ---- Bulk transfers ----

TEST_F(LibusbDriverTest, WriteAndReadCompleteOnTheThreadThatStartedThem) {
  const Handle out = OpenOrFail(PipePath(0));
  const Handle in = OpenOrFail(PipePath(1));
  const std::vector<std::uint8_t> frame = Pattern(512, 3);
  const std::vector<std::uint8_t> answer = Pattern(512, 99);
  scanner.QueueIn(kIn, answer);

  std::vector<std::uint8_t> received(512, 0);
  Completion wrote, read;
  std::thread::id bulkThread;
  // Starts both transfers and waits for them on one extra thread, whose id is kept to check where
  // the routines ran.
  std::thread bulk([&] {
    bulkThread = std::this_thread::get_id();
    ASSERT_TRUE(driver->WriteFileEx(out, frame.data(), 512, &wrote.overlapped, Routine));
    ASSERT_TRUE(driver->ReadFileEx(in, received.data(), 512, &read.overlapped, Routine));
    // Neither routine may run inside the call that started it; both run during that thread's own
    // WaitFor.
    EXPECT_FALSE(wrote.ran);  // never inside the call that started it
    EXPECT_FALSE(read.ran);
    WaitFor(wrote);
    WaitFor(read);
  });
  bulk.join();

  EXPECT_EQ(wrote.error, usb::kErrorSuccess);
  EXPECT_EQ(wrote.bytes, 512u);
  EXPECT_EQ(wrote.thread, bulkThread);
  EXPECT_EQ(read.error, usb::kErrorSuccess);
  EXPECT_EQ(read.bytes, 512u);
  EXPECT_EQ(read.thread, bulkThread);
  EXPECT_EQ(received, answer);
  // The device saw exactly one 512-byte write: the frame as sent.
  EXPECT_EQ(scanner.Written(kOut), (std::vector<std::vector<std::uint8_t>>{frame}));

  // A short answer reports what came; an upload chunk goes as one transfer.
  scanner.QueueIn(kIn, {1, 2, 3});
  // A 3-byte answer to a 512-byte read completes with 3.
  Completion shortRead;
  ASSERT_TRUE(driver->ReadFileEx(in, received.data(), 512, &shortRead.overlapped, Routine));
  WaitFor(shortRead);
  EXPECT_EQ(shortRead.bytes, 3u);
  const std::vector<std::uint8_t> chunk = Pattern(512000, 1);
  Completion big;
  // 512000 bytes in one WriteFileEx reach the device as one transfer, the second entry of its
  // written list.
  ASSERT_TRUE(driver->WriteFileEx(out, chunk.data(), 512000, &big.overlapped, Routine));
  WaitFor(big);
  EXPECT_EQ(big.bytes, 512000u);
  ASSERT_EQ(scanner.Written(kOut).size(), 2u);
  EXPECT_EQ(scanner.Written(kOut)[1], chunk);

  // A read on the OUT pipe, a write on the IN pipe, a transfer on the device handle.
  const Handle device = OpenOrFail(kScannerPath);
  Completion wrong;
  // A read on the OUT pipe is a wrong parameter. A handle the driver never gave out is an invalid
  // handle.
  EXPECT_FALSE(driver->ReadFileEx(out, received.data(), 512, &wrong.overlapped, Routine));
  EXPECT_EQ(usb::GetLastError(), usb::kErrorInvalidParameter);
  EXPECT_FALSE(driver->WriteFileEx(in, frame.data(), 512, &wrong.overlapped, Routine));
  EXPECT_FALSE(driver->ReadFileEx(device, received.data(), 512, &wrong.overlapped, Routine));
  EXPECT_FALSE(driver->ReadFileEx(9999, received.data(), 512, &wrong.overlapped, Routine));
  EXPECT_EQ(usb::GetLastError(), usb::kErrorInvalidHandle);
  for (Handle h : {in, out, device}) EXPECT_TRUE(driver->CloseHandle(h));
}

// The in-flight count covers work that ends by itself, such as a write or a cancelled read. A read
// that waits for the device to speak is not counted, so the count can go idle while such a read
// waits.
TEST_F(LibusbDriverTest, WorkInFlightCoversWritesAndCancelledReadsButNotWaitingReads) {
  const Handle out = OpenOrFail(PipePath(0));
  const Handle in = OpenOrFail(PipePath(1));
  // WaitIdleOr with a predicate that never holds waits until the in-flight count is idle, for at
  // most a minute, and reports whether it got there.
  const auto settle = [&] { EXPECT_TRUE(inFlight.WaitIdleOr([] { return false; }, std::chrono::minutes(1))); };
  settle();

  std::vector<std::uint8_t> buffer(512, 0);
  Completion read;
  ASSERT_TRUE(driver->ReadFileEx(in, buffer.data(), 512, &read.overlapped, Routine));
  // Counted only after the read is pending at the device, so the zero shows that a waiting read
  // adds nothing.
  scanner.WaitForPendingIn(kIn);
  EXPECT_EQ(inFlight.Count(), 0);  // the device has nothing to say

  Completion wrote;
  ASSERT_TRUE(driver->WriteFileEx(out, buffer.data(), 512, &wrote.overlapped, Routine));
  EXPECT_GE(inFlight.Count(), 1);  // ends by itself: in flight until its routine has run
  WaitFor(wrote);
  settle();

  // Cancelling the waiting read puts it in flight until its routine has run with the aborted
  // error.
  ASSERT_TRUE(driver->CancelIo(in));
  EXPECT_GE(inFlight.Count(), 1);
  WaitFor(read);
  EXPECT_EQ(read.error, usb::kErrorOperationAborted);
  settle();
  for (Handle h : {in, out}) EXPECT_TRUE(driver->CloseHandle(h));
}

TEST_F(LibusbDriverTest, CancelIoEndsEveryTransferOfTheHandleOnly) {
  const Handle device = OpenOrFail(kScannerPath);
  const Handle in = OpenOrFail(PipePath(1));
  // A second handle on the same IN pipe, so its read is queued on the same endpoint as the other
  // two.
  const Handle in2 = OpenOrFail(PipePath(1));
  std::vector<std::uint8_t> a(512), b(512), c(512);
  Completion ra, rb, rc;
  ASSERT_TRUE(driver->ReadFileEx(in, a.data(), 512, &ra.overlapped, Routine));
  ASSERT_TRUE(driver->ReadFileEx(in, b.data(), 512, &rb.overlapped, Routine));
  ASSERT_TRUE(driver->ReadFileEx(in2, c.data(), 512, &rc.overlapped, Routine));
  // Cancels only the two reads started through in; the read of in2 stays pending at the device.
  ASSERT_TRUE(driver->CancelIo(in));
  WaitFor(ra);
  WaitFor(rb);
  EXPECT_EQ(ra.error, usb::kErrorOperationAborted);
  EXPECT_EQ(rb.error, usb::kErrorOperationAborted);
  // The cancel leaves the device's last USBD status at canceled.
  EXPECT_EQ(LastUsbdStatus(*driver, device), usb::USBD_STATUS_CANCELED);
  EXPECT_FALSE(rc.ran);
  // Data queued now goes to the read that is still waiting, the one on in2, which completes with
  // it.
  scanner.QueueIn(kIn, Pattern(512, 5));
  WaitFor(rc);
  EXPECT_EQ(rc.error, usb::kErrorSuccess);
  EXPECT_EQ(c, Pattern(512, 5));
  for (Handle h : {in, in2, device}) EXPECT_TRUE(driver->CloseHandle(h));
}

TEST_F(LibusbDriverTest, ControlRequestsRunWhileAReadWaitsOnAnotherThread) {
  const Handle device = OpenOrFail(kScannerPath);
  const Handle in = OpenOrFail(PipePath(1));
  std::vector<std::uint8_t> buffer(512);
  Completion read;
  std::thread bulk([&] {
    ASSERT_TRUE(driver->ReadFileEx(in, buffer.data(), 512, &read.overlapped, Routine));
    WaitFor(read);
  });
  // Waits until the read is pending at the device, so the control requests below run while it
  // waits.
  scanner.WaitForPendingIn(kIn);
  // Twenty vendor reads through the device handle, each of which must succeed while the bulk read
  // still waits.
  for (int i = 0; i < 20; ++i) {
    std::uint8_t value[4] = {};
    EXPECT_TRUE(Control(*driver, device, {0xC0, 1, 0, 0, 4}, value, 4).ok);
  }
  // Ends the read, so the bulk thread can be joined.
  scanner.QueueIn(kIn, Pattern(512, 8));
  bulk.join();
  EXPECT_EQ(read.error, usb::kErrorSuccess);
  for (Handle h : {in, device}) EXPECT_TRUE(driver->CloseHandle(h));
}

TEST_F(LibusbDriverTest, NothingTouchesTheBufferOnceCloseHandleHasReturned) {
  const Handle device = OpenOrFail(kScannerPath);  // the device stays open under the pipe
  const Handle in = OpenOrFail(PipePath(1));
  std::vector<std::uint8_t> buffer(512, 0x5A);
  Completion read;
  ASSERT_TRUE(driver->ReadFileEx(in, buffer.data(), 512, &read.overlapped, Routine));
  // Waits until the read is pending at the device, so the close below has to cancel it.
  scanner.WaitForPendingIn(kIn);

  // The device takes its time to give the cancelled read back, and it comes
  // back with 100 bytes in it.
  scanner.HoldCancelled();
  // atClose is the buffer as it was the moment CloseHandle returned. Comparing with it later shows
  // that nothing wrote into the buffer afterwards.
  std::vector<std::uint8_t> atClose;
  std::atomic<bool> closed{false};
  // CloseHandle runs on its own thread, because it does not return while the device holds the
  // cancelled read.
  std::thread closer([&] {
    EXPECT_TRUE(driver->CloseHandle(in));
    atClose = buffer;
    closed = true;
  });
  // The device has the cancel in hand but keeps the read, and the close has not returned.
  scanner.WaitForCancelled(1);
  EXPECT_FALSE(closed);
  // The read comes back with 100 bytes. After a close, it reports 0 bytes and the aborted error,
  // and its buffer stays as it was when the close returned.
  scanner.ReleaseCancelled(Pattern(100, 1));
  closer.join();
  WaitFor(read);
  EXPECT_EQ(read.error, usb::kErrorOperationAborted);
  EXPECT_EQ(read.bytes, 0u);
  EXPECT_EQ(buffer, atClose);

  // What the device sends later goes to whoever reads next.
  scanner.QueueIn(kIn, Pattern(512, 2));
  // A fresh handle on the same pipe gets the next 512 bytes the device sends, while the closed
  // read's buffer is still unchanged.
  const Handle again = OpenOrFail(PipePath(1));
  std::vector<std::uint8_t> next(512, 0);
  Completion nextRead;
  ASSERT_TRUE(driver->ReadFileEx(again, next.data(), 512, &nextRead.overlapped, Routine));
  WaitFor(nextRead);
  EXPECT_EQ(next, Pattern(512, 2));
  EXPECT_EQ(buffer, atClose);
  for (Handle h : {again, device}) EXPECT_TRUE(driver->CloseHandle(h));
}

// ---- Arrival and removal ----

TEST_F(LibusbDriverTest, ArrivalCarriesTheNewDevicesPath) {
  std::vector<std::string> paths;
  // Device events flow only once libusb runs, which the first enumeration starts.
  ASSERT_TRUE(driver->EnumerateDevicePaths(paths));  // libusb runs from here
  UsbDeviceProfile second;
  second.sysfsName = "1-7";
  second.address = 8;
  // A lower-case serial stays lower-case in the path, and Accepted still takes it.
  second.serial = "00000000051d";
  usb.Add(second);
  ASSERT_TRUE(events.WaitFor(1));
  const auto all = events.All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, DeviceEventKind::Arrival);
  EXPECT_EQ(all[0].second, "usb:1-7:008:00000000051d");
  EXPECT_TRUE(Accepted(all[0].second));
}

// How an unplugged scanner reaches libusb under umockdev: its pending
// requests ending (as the kernel gives them back after a disconnect), the
// "remove" uevent (libusb's hot-plug), or both, as on a real machine. Any of
// them is one Removal; a read that was waiting ends as soon as the device's
// requests do.
TEST_F(LibusbDriverTest, UnpluggedScannerIsOneRemovalAndItsReadEnds) {
  struct Case {
    const char* what;
    bool vanish;
    bool uevent;
  };
  const Case cases[] = {
      {"requests end, no uevent", true, false},
      {"uevent only", false, true},
      {"requests end, then the uevent", true, true},
  };
  // Starts libusb, so the arrivals below are reported.
  std::vector<std::string> paths;
  ASSERT_TRUE(driver->EnumerateDevicePaths(paths));  // libusb runs from here
  // Each case uses address for its unit and address + 1 for its marker, hence the step of 2 at the
  // end.
  int address = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UsbDeviceProfile profile;
    profile.sysfsName = "1-" + std::to_string(address);
    profile.address = address;
    // The unit's arrival is the next event. Its count, before, is also the index where the unit's
    // one removal must land.
    const std::size_t arrived = events.All().size() + 1;
    auto& unit = usb.Add(profile);
    // The profile sets no serial, so the unit takes the default serial seen at kScannerPath.
    // Address 20 gives "usb:1-20:020:00000000051B", since ":0" pads the two-digit address to three
    // digits.
    const std::string path = "usb:" + profile.sysfsName + ":0" + std::to_string(address) + ":00000000051B";
    ASSERT_TRUE(events.WaitFor(arrived));
    ASSERT_EQ(events.All().back(), std::make_pair(DeviceEventKind::Arrival, path));
    const std::size_t before = arrived;

    const Handle device = OpenOrFail(path);
    const Handle in = OpenOrFail(path + usb::PipeSuffix(0, 1));
    std::vector<std::uint8_t> buffer(512, 0x5A);
    Completion read;
    ASSERT_TRUE(driver->ReadFileEx(in, buffer.data(), 512, &read.overlapped, Routine));
    // Waits until the read is pending at the device, so the unplug below has a request to end.
    unit.WaitForPendingIn(kIn);

    if (c.vanish) unit.Vanish();
    if (c.uevent) usb.RemoveUevent(unit);
    // Whichever way the departure shows, it must raise an event.
    ASSERT_TRUE(events.WaitFor(before + 1));
    if (c.vanish) {
      WaitFor(read);
      EXPECT_EQ(read.error, usb::kErrorDeviceNotConnected);
      EXPECT_EQ(LastUsbdStatus(*driver, device), usb::USBD_STATUS_DEV_NOT_RESPONDING);
    } else {
      EXPECT_EQ(unit.PendingIn(kIn), 1);  // the uevent alone ends no request
    }
    if (c.vanish && !c.uevent) usb.RemoveUevent(unit);  // the departure libusb learns later

    // Hot-plug events come in order: once a later arrival is in, every
    // report of this departure is.
    UsbDeviceProfile marker;
    // A later arrival serves as a marker. Events come in order, so once it is in, every report of
    // the departure is in too. Exactly before + 2 events then proves a single removal, even when
    // both the ended requests and the uevent reported it.
    marker.sysfsName = "1-" + std::to_string(address + 1);
    marker.address = address + 1;
    marker.serial = "MARKER";
    usb.Add(marker);
    ASSERT_TRUE(events.WaitFor(before + 2));
    const auto all = events.All();
    ASSERT_EQ(all.size(), before + 2);
    EXPECT_EQ(all[before], std::make_pair(DeviceEventKind::Removal, path));
    EXPECT_EQ(all[before + 1].first, DeviceEventKind::Arrival);

    // Closing the handles ends a read that the uevent left waiting, with the aborted error. A read
    // ended by Vanish is already done, and WaitFor returns at once.
    EXPECT_TRUE(driver->CloseHandle(in));
    EXPECT_TRUE(driver->CloseHandle(device));
    WaitFor(read);
    if (!c.vanish) {
      EXPECT_EQ(read.error, usb::kErrorOperationAborted);
    }
    // In every case, the read's buffer keeps all 512 of its 0x5A bytes.
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0x5A), 512);
    address += 2;
  }
}

}  // namespace
}  // namespace nimbrel::testing
