// The capture decorator: what it hands on unchanged, and the usbmon records
// it writes (read back with libpcap), over the scripted driver.

#include <pcap/pcap.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "ScriptedDriver.h"
#include "usb/CaptureDriver.h"

namespace nimbrel {
namespace {

using testing::Bytes8;
using testing::ScriptedDriver;

// One record read back: the usbmon header, the data after it and the captured length.
struct Read {
  usb::UsbmonHeader h;
  Bytes8 data;
  std::uint32_t caplen = 0;
};

// Reads every record of the pcap file in order. A record shorter than the header keeps only its
// caplen, so the record count stays exact. linkType is set only when the file opens.
std::vector<Read> ReadCapture(const std::string& file, int* linkType) {
  char err[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline(file.c_str(), err);
  EXPECT_NE(p, nullptr) << err;
  std::vector<Read> out;
  if (!p) return out;
  *linkType = pcap_datalink(p);
  pcap_pkthdr* ph = nullptr;
  const u_char* bytes = nullptr;
  // pcap_next_ex returns 1 for each record. End of file or an error ends the loop.
  while (pcap_next_ex(p, &ph, &bytes) == 1) {
    Read r;
    r.caplen = ph->caplen;
    if (ph->caplen >= sizeof(usb::UsbmonHeader)) {
      std::memcpy(&r.h, bytes, sizeof r.h);
      // The data is everything after the header up to caplen, so its size is caplen minus the
      // header size.
      r.data.assign(bytes + sizeof r.h, bytes + ph->caplen);
    }
    out.push_back(std::move(r));
  }
  pcap_close(p);
  return out;
}

class TempDir {
 public:
  // mkdtemp fills in the XXXXXX in place, so the pattern has to be a writable array. A failed call
  // leaves path_ empty, and the destructor then removes nothing.
  TempDir() {
    char pattern[] = "/tmp/nimbrel-capture-XXXXXX";
    const char* made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    path_ = made ? made : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string File(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct Completion {
  // Holds 0xFFFFFFFF until OnDone writes into it, so a routine that never ran leaves this value
  // for the checks to catch.
  std::uint32_t error = 0xFFFFFFFF;
  std::uint32_t bytes = 0;
};
// The caller's Completion travels in the Overlapped's hEvent field. OnDone copies the error and
// the byte count back into it.
void OnDone(std::uint32_t error, std::uint32_t bytes, usb::Overlapped* o) {
  auto* c = static_cast<Completion*>(o->hEvent);
  c->error = error;
  c->bytes = bytes;
}

// Runs the completion routines queued for this thread.
void RunCompletions() {
  usb::WakeEvent never;
  usb::AlertableWait(never);
}

// Runs a control IN request in two ioctls: the 8-byte setup, then a data phase sized by wLength.
// wLength comes from setup bytes 6 and 7, low byte first, so {…, 0xFF, 0} asks for 255 bytes.
// `out` is cut to the count returned. Either ioctl failing returns false.
bool ControlIn(usb::Driver& d, usb::Handle h, std::array<std::uint8_t, 8> setup, Bytes8& out) {
  std::uint32_t n = 0;
  if (!d.DeviceIoControl(h, usb::IOCTL_NCBULK_CONTROL_SETUP, setup.data(), 8, setup.data(), 8, &n)) return false;
  const std::uint32_t wLength = setup[6] | setup[7] << 8;
  out.assign(wLength, 0);
  if (!d.DeviceIoControl(h, usb::IOCTL_NCBULK_CONTROL_DATA, out.data(), wLength, out.data(), wLength, &n))
    return false;
  out.resize(n);
  return true;
}

TEST(UsbCapture, RecordsEachTransferAsUsbmonDoes) {
  TempDir dir;
  auto scripted = std::make_unique<ScriptedDriver>();
  ScriptedDriver& s = *scripted;
  // Writes stay pending until s.Complete finishes them, which fixes the order of the submission
  // and completion records below.
  s.completeWrites = false;
  const auto scanner = ScriptedDriver::Scanner();
  s.Attach(scanner);
  std::string error;
  // The capture driver takes ownership of the scripted one. `s` remains a reference through which
  // the test scripts it.
  auto capture = usb::MakeCaptureDriver(std::move(scripted), dir.File("c.pcap"), &error);
  ASSERT_NE(capture, nullptr) << error;
  usb::Driver& d = *capture;

  const usb::Handle dev = d.Open(scanner.path);
  ASSERT_NE(dev, usb::kInvalidHandle);
  Bytes8 config;
  // The submission records the 255 bytes requested, and the completion records the length actually
  // returned.
  ASSERT_TRUE(ControlIn(d, dev, {0x80, 6, 0, 2, 0, 0, 0xFF, 0}, config));
  EXPECT_EQ(config, scanner.configuration) << "the answer reaches the caller unchanged";
  // A vendor request the device stalls: its status is -EPIPE.
  s.SetFailure(scanner.path, "vendor-in", usb::kErrorGenFailure);
  Bytes8 reg;
  EXPECT_FALSE(ControlIn(d, dev, {0xC0, 0x09, 0, 0, 0, 0, 4, 0}, reg));
  EXPECT_EQ(usb::GetLastError(), usb::kErrorGenFailure) << "the backend's error reaches the caller";

  const usb::Handle out = d.Open(scanner.path + usb::PipeSuffix(0, 0));
  const usb::Handle in = d.Open(scanner.path + usb::PipeSuffix(0, 1));
  ASSERT_NE(out, usb::kInvalidHandle);
  ASSERT_NE(in, usb::kInvalidHandle);
  Bytes8 frame(512);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = std::uint8_t(i * 7);
  // 300000 bytes is more than one record may carry, so the submission's data has to be cut.
  Bytes8 big(300000, 0x5A);
  Bytes8 answer(512, 0);
  Completion cw, cr, cb, cgone;
  // Each transfer has its own Completion, reached through its Overlapped, so the four routines can
  // be told apart.
  usb::Overlapped ow{&cw}, orr{&cr}, ob{&cb}, og{&cgone};
  ASSERT_TRUE(d.WriteFileEx(out, frame.data(), 512, &ow, OnDone));
  ASSERT_TRUE(d.ReadFileEx(in, answer.data(), 512, &orr, OnDone));
  ASSERT_TRUE(s.Complete(0, usb::kErrorSuccess, 512));
  ASSERT_TRUE(s.Complete(1, usb::kErrorSuccess, 100, Bytes8(100, 0xA5)));
  ASSERT_TRUE(d.WriteFileEx(out, big.data(), std::uint32_t(big.size()), &ob, OnDone));
  ASSERT_TRUE(s.Complete(0, usb::kErrorSuccess, std::uint32_t(big.size())));
  ASSERT_TRUE(d.ReadFileEx(in, answer.data(), 512, &og, OnDone));
  // The last read fails with device-not-connected, which the capture records as -ESHUTDOWN.
  ASSERT_TRUE(s.Complete(1, usb::kErrorDeviceNotConnected, 0));
  // All four routines run here, on this thread, after every transfer has been completed.
  RunCompletions();
  EXPECT_EQ(cw.error, usb::kErrorSuccess);
  EXPECT_EQ(cr.bytes, 100u);
  EXPECT_EQ(answer[99], 0xA5) << "the IN data reaches the caller's buffer";
  EXPECT_EQ(cb.bytes, big.size());
  EXPECT_EQ(cgone.error, usb::kErrorDeviceNotConnected);
  // Flush is called because the driver is still alive when the file is read.
  static_cast<usb::CaptureDriver&>(d).Flush();

  int linkType = 0;
  const std::vector<Read> r = ReadCapture(dir.File("c.pcap"), &linkType);
  EXPECT_EQ(linkType, 220);
  // 12 records: two control transfers and four pipe transfers, each recorded as a submission and a
  // completion.
  ASSERT_EQ(r.size(), 12u);
  struct Row {
    char type;
    std::uint8_t xfer, ep;
    std::int32_t status;
    std::uint32_t urbLen, dataLen;
    std::uint8_t flagSetup, flagData;
  };
  // flagSetup is 0 only on control submissions and '-' everywhere else. flagData is 0 where data
  // follows the header, '<' on a submission awaiting IN data, and '>' where no data follows.
  const Row rows[] = {
      {'S', 2, 0x80, -EINPROGRESS, 0xFF, 0, 0, '<'},  // GET_DESCRIPTOR configuration
      {'C', 2, 0x80, 0, std::uint32_t(config.size()), std::uint32_t(config.size()), '-', 0},
      {'S', 2, 0x80, -EINPROGRESS, 4, 0, 0, '<'},  // the stalled vendor read
      {'C', 2, 0x80, -EPIPE, 0, 0, '-', '>'},
      {'S', 3, 0x01, -EINPROGRESS, 512, 512, '-', 0},  // pipe 0: the first endpoint, 0x01
      {'S', 3, 0x82, -EINPROGRESS, 512, 0, '-', '<'},  // pipe 1: 0x82
      {'C', 3, 0x01, 0, 512, 0, '-', '>'},
      {'C', 3, 0x82, 0, 100, 100, '-', 0},
      {'S', 3, 0x01, -EINPROGRESS, 300000, 262080, '-', 0},  // a long transfer keeps its first bytes
      {'C', 3, 0x01, 0, 300000, 0, '-', '>'},
      {'S', 3, 0x82, -EINPROGRESS, 512, 0, '-', '<'},
      {'C', 3, 0x82, -ESHUTDOWN, 0, 0, '-', '>'},  // the device left
  };
  for (std::size_t i = 0; i < r.size(); ++i) {
    // Every failure inside the loop is tagged with its record number.
    SCOPED_TRACE("record " + std::to_string(i + 1));
    const usb::UsbmonHeader& h = r[i].h;
    EXPECT_EQ(h.type, rows[i].type);
    EXPECT_EQ(h.xferType, rows[i].xfer);
    EXPECT_EQ(h.epnum, rows[i].ep);
    EXPECT_EQ(h.status, rows[i].status);
    EXPECT_EQ(h.urbLen, rows[i].urbLen);
    EXPECT_EQ(h.dataLen, rows[i].dataLen);
    EXPECT_EQ(r[i].data.size(), rows[i].dataLen) << "the data that follows is data_len bytes";
    EXPECT_EQ(h.flagSetup, rows[i].flagSetup);
    EXPECT_EQ(h.flagData, rows[i].flagData);
    EXPECT_EQ(h.busnum, 1);
    EXPECT_EQ(h.devnum, 2);
    EXPECT_GT(h.tsSec, 1600000000) << "wall-clock time";
  }
  // Submission and completion share their id; ids differ between transfers.
  EXPECT_EQ(r[0].h.id, r[1].h.id);
  // Records 6 and 8 are the IN read's submission and completion. They match by id even with the
  // OUT completion between them.
  EXPECT_EQ(r[5].h.id, r[7].h.id);
  // The OUT write and the IN read were pending at the same time, yet their ids differ.
  EXPECT_NE(r[4].h.id, r[5].h.id);
  EXPECT_EQ(Bytes8(r[0].h.setup, r[0].h.setup + 8), (Bytes8{0x80, 6, 0, 2, 0, 0, 0xFF, 0}));
  EXPECT_EQ(r[1].data, config);
  EXPECT_EQ(r[4].data, frame);
  EXPECT_EQ(r[7].data, Bytes8(100, 0xA5));
  // caplen is the header plus the 262080 data bytes kept, and it stays within 262144.
  EXPECT_LE(r[8].caplen, 262144u) << "a record pcap readers take";
  d.CloseHandle(in);
  d.CloseHandle(out);
  d.CloseHandle(dev);
}

TEST(UsbCapture, ADeviceThatLeftComesBackWithTheNextDeviceNumber) {
  TempDir dir;
  auto scripted = std::make_unique<ScriptedDriver>();
  ScriptedDriver& s = *scripted;
  const auto scanner = ScriptedDriver::Scanner();
  s.Attach(scanner);
  std::string error;
  auto capture = usb::MakeCaptureDriver(std::move(scripted), dir.File("c.pcap"), &error);
  ASSERT_NE(capture, nullptr) << error;
  std::vector<usb::DeviceEventKind> events;
  // The sink set on the capture driver receives the removal and arrival events of the device it
  // wraps.
  capture->SetDeviceEventSink([&](usb::DeviceEventKind kind, const std::string&) { events.push_back(kind); });
  Bytes8 descriptor;
  usb::Handle dev = capture->Open(scanner.path);
  ASSERT_TRUE(ControlIn(*capture, dev, {0x80, 6, 0, 1, 0, 0, 18, 0}, descriptor));
  capture->CloseHandle(dev);
  dev = capture->Open(scanner.path);  // reopened, never gone: the same device
  ASSERT_TRUE(ControlIn(*capture, dev, {0x80, 6, 0, 1, 0, 0, 18, 0}, descriptor));
  s.Remove(scanner.path);
  capture->CloseHandle(dev);
  s.Arrive(scanner);
  dev = capture->Open(scanner.path);
  ASSERT_TRUE(ControlIn(*capture, dev, {0x80, 6, 0, 1, 0, 0, 18, 0}, descriptor));
  capture->CloseHandle(dev);
  EXPECT_EQ(events, (std::vector<usb::DeviceEventKind>{usb::DeviceEventKind::Removal, usb::DeviceEventKind::Arrival}))
      << "events reach the sink";
  capture.reset();  // the file is complete once the driver is gone

  int linkType = 0;
  const std::vector<Read> r = ReadCapture(dir.File("c.pcap"), &linkType);
  // Three control transfers give six records. The first four share devnum 2 even across a reopen,
  // and after Remove and Arrive the last two get 3.
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0].h.devnum, 2);
  EXPECT_EQ(r[3].h.devnum, 2);
  EXPECT_EQ(r[4].h.devnum, 3);
  EXPECT_EQ(r[5].h.devnum, 3);
}

// Clearing a pipe's halt goes through to the driver held, and is no record.
TEST(UsbCapture, ClearPipeHaltIsForwardedAndNotRecorded) {
  TempDir dir;
  auto scripted = std::make_unique<ScriptedDriver>();
  ScriptedDriver& s = *scripted;
  const auto scanner = ScriptedDriver::Scanner();
  s.Attach(scanner);
  std::string error;
  auto capture = usb::MakeCaptureDriver(std::move(scripted), dir.File("c.pcap"), &error);
  ASSERT_NE(capture, nullptr) << error;
  const usb::Handle in = capture->Open(scanner.path + usb::PipeSuffix(0, 1));
  ASSERT_NE(in, usb::kInvalidHandle);
  // The halt is cleared once successfully and once against a scripted failure. Only the first one
  // is listed by the scripted driver, and the second one's code reaches GetLastError.
  EXPECT_TRUE(capture->ClearPipeHalt(in));
  s.SetFailure(scanner.path, "clear-halt", usb::kErrorGenFailure);
  EXPECT_FALSE(capture->ClearPipeHalt(in));
  EXPECT_EQ(usb::GetLastError(), usb::kErrorGenFailure);
  const auto cleared = s.ClearedHalts();
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0].pipe, 1u);
  capture->CloseHandle(in);
  capture.reset();
  int linkType = 0;
  // The capture stays empty, because clearing a halt writes no record.
  EXPECT_TRUE(ReadCapture(dir.File("c.pcap"), &linkType).empty());
}

TEST(UsbCapture, AFileThatCannotBeWrittenIsRefused) {
  TempDir dir;
  std::string error;
  // A path inside a missing folder makes creation fail, with nullptr returned and the reason in
  // `error`.
  auto capture = usb::MakeCaptureDriver(std::make_unique<ScriptedDriver>(), dir.File("no-such-folder/c.pcap"), &error);
  EXPECT_EQ(capture, nullptr);
  EXPECT_FALSE(error.empty());
}

// Transfers that complete on several threads at once are all recorded, each
// whole: the writer serialises them.
TEST(UsbCapture, TransfersFromManyThreadsAreAllRecorded) {
  TempDir dir;
  auto scripted = std::make_unique<ScriptedDriver>();
  ScriptedDriver& s = *scripted;
  const auto scanner = ScriptedDriver::Scanner();
  s.Attach(scanner);
  std::string error;
  auto capture = usb::MakeCaptureDriver(std::move(scripted), dir.File("c.pcap"), &error);
  ASSERT_NE(capture, nullptr) << error;
  const usb::Handle out = capture->Open(scanner.path + usb::PipeSuffix(0, 0));
  constexpr int kThreads = 4, kWrites = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread has its own data byte t, its own Completion and its own Overlapped.
    // RunCompletions after each write lets that write's routine run on the same thread before the
    // Overlapped is passed again.
    threads.emplace_back([&, t] {
      Bytes8 data(1000, std::uint8_t(t));
      Completion c;
      usb::Overlapped o{&c};
      for (int i = 0; i < kWrites; ++i) {
        // A failed write ends the thread early, and the record count below then shows it.
        if (!capture->WriteFileEx(out, data.data(), std::uint32_t(data.size()), &o, OnDone)) return;
        RunCompletions();
      }
    });
  }
  for (auto& t : threads) t.join();
  capture->CloseHandle(out);
  capture.reset();
  int linkType = 0;
  const std::vector<Read> r = ReadCapture(dir.File("c.pcap"), &linkType);
  // Every write gives a submission and a completion record: 2 × 4 × 200 = 1600.
  ASSERT_EQ(r.size(), std::size_t(2 * kThreads * kWrites));
  for (const Read& x : r) {
    if (x.h.type != 'S') continue;
    ASSERT_EQ(x.data.size(), 1000u);
    // All 1000 bytes equal the first one, so no other thread's data is mixed into a submission
    // record.
    ASSERT_EQ(std::count(x.data.begin(), x.data.end(), x.data[0]), 1000) << "a record is never mixed with another";
  }
}

}  // namespace
}  // namespace nimbrel
