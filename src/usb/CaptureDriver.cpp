// The capture decorator of the driver layer and its pcap writer.

#include "usb/CaptureDriver.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace nimbrel::usb {

namespace {

// The pcap link type whose records begin with the 64-byte usbmon header that Dump writes in front
// of each transfer's data.
constexpr int kLinkTypeUsbLinuxMmapped = 220;  // DLT_USB_LINUX_MMAPPED
// The largest record pcap readers take (libpcap's limit); a transfer with
// more data keeps its first bytes, as usbmon does with a long transfer:
// its length field still says how long it was.
constexpr int kSnapLength = 262144;
// Data room left after the header: 262144 - 64 = 262080 bytes. Clipping to this keeps a whole
// record within kSnapLength.
constexpr std::uint32_t kMaxData = kSnapLength - sizeof(UsbmonHeader);
constexpr std::uint8_t kXferControl = 2;
constexpr std::uint8_t kXferBulk = 3;
// Every record claims this one bus. Device numbers are handed out by DeviceLocked from
// kFirstDeviceNumber up to 127, then wrap.
constexpr std::uint16_t kBusNumber = 1;
constexpr std::uint8_t kFirstDeviceNumber = 2;

// One queued record: the header plus the bytes that follow it; the code that fills it keeps
// data.size() equal to header.dataLen.
struct Record {
  UsbmonHeader header;
  std::vector<std::uint8_t> data;
};

// The wall-clock time of a record.
void Stamp(UsbmonHeader& h) {
  // Microseconds since the epoch are split in two, e.g. us = 5250000 gives tsSec 5 and tsUsec
  // 250000.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  h.tsSec = us / 1000000;
  h.tsUsec = std::int32_t(us % 1000000);
}

}  // namespace

// Driver-layer codes without a case here, such as kErrorBusy, all become -EPROTO; success is 0.
std::int32_t UsbmonStatus(std::uint32_t errorCode) {
  switch (errorCode) {
    case kErrorSuccess: return 0;
    case kErrorGenFailure: return -EPIPE;
    case kErrorOperationAborted: return -ENOENT;
    case kErrorDeviceNotConnected: return -ESHUTDOWN;
    case kErrorSemTimeout: return -ETIMEDOUT;
    case kErrorNotEnoughMemory: return -ENOMEM;
    case kErrorInvalidParameter: return -EINVAL;
    case kErrorInvalidHandle: return -ENODEV;
    default: return -EPROTO;
  }
}

// One thread that dumps the queued records, in order, and flushes the file
// whenever the queue is empty (a capture cut short by a crash keeps what
// came before).
class CaptureDriver::Writer {
 public:
  // The dead handle only supplies the link type and snap length to the dump file. On either
  // failure error_ is set and no thread starts, so Ok() is false and Push drops every record.
  explicit Writer(const std::string& file) {
    pcap_ = pcap_open_dead(kLinkTypeUsbLinuxMmapped, kSnapLength);
    if (!pcap_) {
      error_ = "cannot make a pcap handle";
      return;
    }
    dumper_ = pcap_dump_open(pcap_, file.c_str());
    if (!dumper_) {
      error_ = pcap_geterr(pcap_);
      return;
    }
    thread_ = std::thread([this] { Run(); });
  }

  // stop_ is set under the lock so Run cannot miss it between its check and its wait. Run leaves
  // only once the queue is empty, so queued records are written before the dumper closes. The
  // dumper closes before the pcap handle it was opened on.
  ~Writer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (dumper_) pcap_dump_close(dumper_);
    if (pcap_) pcap_close(pcap_);
  }

  bool Ok() const { return dumper_ != nullptr; }
  const std::string& error() const { return error_; }

  // Any thread; the record is numbered in the order of these calls.
  void Push(Record record) {
    // A capture whose file did not open drops records silently.
    if (!Ok()) return;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(record));
      // pushed_ counts accepted records; Flush compares it with written_.
      ++pushed_;
    }
    cv_.notify_all();
  }

  // Waits only for the records pushed before the call, by snapshot of pushed_. With no writer
  // thread (the file failed to open) the joinable check ends the wait at once.
  void Flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = pushed_;
    cv_.notify_all();
    done_.wait(lock, [&] { return written_ >= target || !thread_.joinable(); });
  }

 private:
  // The lock is held except while dumping. The whole queue is swapped into a local batch so Push
  // never waits for the file. The flush follows each batch, so the file is flushed whenever the
  // queue has gone empty. written_ grows only after the flush, so Flush returns with the data in
  // the file.
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty() && stop_) break;
      std::deque<Record> batch;
      batch.swap(queue_);
      lock.unlock();
      for (const Record& r : batch) Dump(r);
      pcap_dump_flush(dumper_);
      lock.lock();
      written_ += batch.size();
      done_.notify_all();
    }
  }

  // pcap_dump takes one contiguous buffer, so the header (memcpy'd in host byte order) and the
  // data are joined. Data is clipped before queuing, so caplen equals len. A 300000-byte transfer
  // gives dataLen 262080 and a 262144-byte record, while urbLen still says 300000.
  void Dump(const Record& r) {
    std::vector<std::uint8_t> bytes(sizeof(UsbmonHeader) + r.data.size());
    std::memcpy(bytes.data(), &r.header, sizeof(UsbmonHeader));
    if (!r.data.empty()) std::memcpy(bytes.data() + sizeof(UsbmonHeader), r.data.data(), r.data.size());
    pcap_pkthdr ph{};
    ph.ts.tv_sec = r.header.tsSec;
    ph.ts.tv_usec = r.header.tsUsec;
    ph.caplen = std::uint32_t(bytes.size());
    ph.len = std::uint32_t(bytes.size());
    // libpcap's dump callback convention: the user pointer is the dumper.
    pcap_dump(reinterpret_cast<u_char*>(dumper_), &ph, bytes.data());
  }

  pcap_t* pcap_ = nullptr;
  pcap_dumper_t* dumper_ = nullptr;
  std::string error_;
  std::mutex mutex_;
  // cv_ wakes the writer thread, and done_ wakes Flush; both use mutex_, which also guards queue_,
  // pushed_, written_ and stop_.
  std::condition_variable cv_;
  std::condition_variable done_;
  std::deque<Record> queue_;
  std::uint64_t pushed_ = 0;
  std::uint64_t written_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// What the capture knows of handles and devices.
struct CaptureDriver::State {
  struct Device {
    std::uint8_t devnum = 0;
    bool left = false;                  // a removal came: the next open is a new arrival
    std::vector<std::uint8_t> config;  // the whole configuration descriptor, once read
  };
  // devicePath is the device's own path for device and pipe handles alike, so a pipe shares its
  // device's number and configuration.
  struct HandleInfo {
    std::string devicePath;
    bool pipe = false;
    unsigned pipeNumber = 0;
    std::array<std::uint8_t, 8> setup{};  // the kept setup packet of a device handle
  };

  // Guards devices, handles, nextDevnum and nextId; the writer has its own lock.
  std::mutex mutex;
  // A removal only marks an entry left; nothing in this file erases one.
  std::map<std::string, Device> devices;
  // Keyed by the backend's handle value; CloseHandle erases the entry.
  std::map<Handle, HandleInfo> handles;
  std::uint8_t nextDevnum = kFirstDeviceNumber;
  // One id per transfer, shared by its submission and completion records.
  std::uint64_t nextId = 1;
  // State is shared with completion and event callbacks, so the writer lives while any callback
  // can still push.
  Writer writer;

  explicit State(const std::string& file) : writer(file) {}

  // A device by path; `opening` a device that left makes it a new arrival.
  Device& DeviceLocked(const std::string& path, bool opening = false) {
    // try_emplace adds a default entry for a new path. A new entry, or an open of one that left,
    // takes the next number: at nextDevnum 127 the device gets 127 and the next becomes 2. A
    // lookup without `opening` keeps a left device's old number.
    auto [it, added] = devices.try_emplace(path);
    if (added || (opening && it->second.left)) {
      it->second.devnum = nextDevnum;
      nextDevnum = std::uint8_t(nextDevnum == 127 ? kFirstDeviceNumber : nextDevnum + 1);
      it->second.left = false;
    }
    return it->second;
  }

  // The endpoint address of a pipe: the pipe's endpoint descriptor in the
  // configuration, or (before it was read) the pipe number plus one.
  static std::uint8_t EndpointLocked(const Device& d, unsigned pipe, bool in) {
    const auto& c = d.config;
    unsigned seen = 0;
    // Walks the descriptors by their length byte, stopping at a zero length or when fewer than two
    // bytes remain. Type 5 is an endpoint descriptor, whose address is at offset 2; pipe n matches
    // the (n+1)-th one.
    for (std::size_t at = 0; at + 2 <= c.size() && c[at] != 0; at += c[at]) {
      if (c[at + 1] == 5 && at + 3 <= c.size()) {
        if (seen == pipe) return c[at + 2];
        ++seen;
      }
    }
    // Without a configuration, pipe 0 read gives 0x81 and pipe 1 write gives 0x02; a read
    // configuration gives the address with its own direction bit instead.
    return std::uint8_t(((pipe + 1) & 0x0F) | (in ? 0x80 : 0));
  }
};

// The base gets the inner driver's InFlight counter, so Driver::Start counts with the same counter
// as the backend.
CaptureDriver::CaptureDriver(std::unique_ptr<Driver> inner, const std::string& file)
    : Driver(inner->inFlight()), inner_(std::move(inner)), state_(std::make_shared<State>(file)) {}

// Members go in reverse order, state_ before inner_, so without this reset the writer could go
// while backend threads still push.
CaptureDriver::~CaptureDriver() {
  // The backend's threads end first; then the writer dumps what is left.
  inner_.reset();
}

bool CaptureDriver::Ok() const { return state_->writer.Ok(); }
std::string CaptureDriver::error() const { return state_->writer.error(); }
void CaptureDriver::Flush() { state_->writer.Flush(); }

bool CaptureDriver::EnumerateDevicePaths(std::vector<std::string>& paths) {
  return inner_->EnumerateDevicePaths(paths);
}

// A failed open passes through untouched with the backend's last error.
Handle CaptureDriver::Open(const std::string& path) {
  const Handle h = inner_->Open(path);
  if (h == kInvalidHandle) return h;
  // The backend's last error is kept across the bookkeeping and restored for the caller.
  const std::uint32_t saved = GetLastError();
  State::HandleInfo info;
  // Pipe and device opens both renumber a device that left; a reused handle value overwrites its
  // old entry.
  if (SplitPipePath(path, &info.devicePath, &info.pipeNumber)) {
    info.pipe = true;
  } else {
    info.devicePath = path;
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->DeviceLocked(info.devicePath, true);
    state_->handles[h] = std::move(info);
  }
  SetLastError(saved);
  return h;
}

bool CaptureDriver::DeviceIoControl(Handle device, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                                    std::uint32_t outSize, std::uint32_t* returned) {
  // The setup packet is kept only after the backend accepted it and at least 8 bytes came in.
  if (code == IOCTL_NCBULK_CONTROL_SETUP) {
    const bool ok = inner_->DeviceIoControl(device, code, in, inSize, out, outSize, returned);
    if (ok && in && inSize >= 8) {
      std::lock_guard lock(state_->mutex);
      auto it = state_->handles.find(device);
      if (it != state_->handles.end()) std::memcpy(it->second.setup.data(), in, 8);
    }
    return ok;
  }
  // Other requests are forwarded and not recorded.
  if (code != IOCTL_NCBULK_CONTROL_DATA) return inner_->DeviceIoControl(device, code, in, inSize, out, outSize, returned);

  Record submit;
  UsbmonHeader& h = submit.header;
  bool known = false;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->handles.find(device);
    if (it != state_->handles.end()) {
      known = true;
      const State::Device& d = state_->DeviceLocked(it->second.devicePath);
      h.id = state_->nextId++;
      h.devnum = d.devnum;
      std::memcpy(h.setup, it->second.setup.data(), 8);
    }
  }
  // Handles this capture did not open are forwarded unrecorded.
  if (!known) return inner_->DeviceIoControl(device, code, in, inSize, out, outSize, returned);
  // Bit 7 of bmRequestType gives the direction; wLength is little-endian in bytes 6 and 7:
  // setup[6] = 0x12 and setup[7] = 0 give 18.
  const bool deviceToHost = (h.setup[0] & 0x80) != 0;
  const std::uint32_t wLength = std::uint32_t(h.setup[6] | h.setup[7] << 8);
  h.type = 'S';
  h.xferType = kXferControl;
  h.epnum = deviceToHost ? 0x80 : 0x00;
  h.busnum = kBusNumber;
  // 0 tells a reader a setup packet follows.
  h.flagSetup = 0;
  h.status = -EINPROGRESS;
  h.urbLen = wLength;
  // OUT data is recorded at submission, at most inSize bytes. wLength cannot pass 65535, so
  // kMaxData is never reached here.
  if (!deviceToHost && in && wLength > 0) {
    const std::uint32_t n = std::min(wLength, inSize);
    submit.data.assign(static_cast<const std::uint8_t*>(in), static_cast<const std::uint8_t*>(in) + n);
    h.dataLen = n;
    h.flagData = 0;
  } else {
    h.flagData = deviceToHost ? '<' : '>';
  }
  Stamp(h);
  // Kept because submit is moved into the queue; the completion starts from it.
  const UsbmonHeader asked = h;
  state_->writer.Push(std::move(submit));

  // A local count, so the completion knows the bytes moved even when the caller passed null for
  // `returned`.
  std::uint32_t moved = 0;
  const bool ok = inner_->DeviceIoControl(device, code, in, inSize, out, outSize, &moved);
  if (returned) *returned = moved;
  // Read straight after the backend call, before anything else on this thread can touch the last
  // error.
  const std::uint32_t error = ok ? kErrorSuccess : GetLastError();

  Record complete;
  UsbmonHeader& c = complete.header;
  // A completion copies id, devnum and epnum from the submission but carries no setup packet.
  c = asked;
  c.type = 'C';
  c.flagSetup = '-';
  std::memset(c.setup, 0, sizeof c.setup);
  c.status = UsbmonStatus(error);
  c.urbLen = moved;
  c.dataLen = 0;
  c.flagData = '>';
  // IN data is recorded only on success, clipped to outSize.
  if (deviceToHost && ok && out && moved > 0) {
    const std::uint32_t n = std::min(moved, outSize);
    complete.data.assign(static_cast<const std::uint8_t*>(out), static_cast<const std::uint8_t*>(out) + n);
    c.dataLen = n;
    c.flagData = 0;
    // A full configuration descriptor tells the pipes' endpoint addresses.
    if (asked.setup[0] == 0x80 && asked.setup[1] == 6 && asked.setup[3] == 2 && n > 9) {
      std::lock_guard lock(state_->mutex);
      auto it = state_->handles.find(device);
      if (it != state_->handles.end()) state_->DeviceLocked(it->second.devicePath).config = complete.data;
    }
  }
  Stamp(c);
  state_->writer.Push(std::move(complete));
  // Restored after the bookkeeping so the caller reads the backend's error.
  if (!ok) SetLastError(error);
  return ok;
}

bool CaptureDriver::StartTransfer(Handle pipe, bool in, void* buffer, std::uint32_t length, TransferDone done) {
  UsbmonHeader h;
  bool known = false;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->handles.find(pipe);
    // Only handles opened as pipes are recorded; a device handle passes through.
    if (it != state_->handles.end() && it->second.pipe) {
      known = true;
      const State::Device& d = state_->DeviceLocked(it->second.devicePath);
      h.id = state_->nextId++;
      h.devnum = d.devnum;
      h.epnum = State::EndpointLocked(d, it->second.pipeNumber, in);
    }
  }
  if (!known) return inner_->StartTransfer(pipe, in, buffer, length, std::move(done));
  h.type = 'S';
  h.xferType = kXferBulk;
  h.busnum = kBusNumber;
  h.flagSetup = '-';
  h.status = -EINPROGRESS;
  h.urbLen = length;
  Record submit;
  if (!in && length > 0) {
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    // A 512000-byte write records 262080 bytes while urbLen keeps 512000.
    h.dataLen = std::min(length, kMaxData);
    submit.data.assign(p, p + h.dataLen);
    h.flagData = 0;
  } else {
    h.flagData = in ? '<' : '>';
  }
  Stamp(h);
  submit.header = h;

  // The submission is queued before the backend can complete the transfer.
  std::shared_ptr<State> state = state_;
  state->writer.Push(std::move(submit));
  const bool started =
      inner_->StartTransfer(pipe, in, buffer, length,
                            [state, h, in, buffer, done = std::move(done)](std::uint32_t error, std::uint32_t bytes) {
                              Record complete;
                              UsbmonHeader& c = complete.header;
                              c = h;
                              c.type = 'C';
                              c.status = UsbmonStatus(error);
                              c.urbLen = bytes;
                              c.dataLen = 0;
                              c.flagData = '>';
                              // Bytes moved are recorded even with an error status, e.g. a
                              // cancelled read that got part of its data.
                              if (in && bytes > 0) {
                                const auto* p = static_cast<const std::uint8_t*>(buffer);
                                c.dataLen = std::min(bytes, kMaxData);
                                complete.data.assign(p, p + c.dataLen);
                                c.flagData = 0;
                              }
                              Stamp(c);
                              state->writer.Push(std::move(complete));
                              // The completion record is queued before the caller learns of it.
                              done(error, bytes);
                            });
  if (!started) {
    // Never submitted: the record says so with the error it was refused with.
    const std::uint32_t error = GetLastError();
    Record refused;
    refused.header = h;
    refused.header.type = 'C';
    refused.header.status = UsbmonStatus(error);
    refused.header.urbLen = 0;
    refused.header.dataLen = 0;
    refused.header.flagData = '>';
    Stamp(refused.header);
    state->writer.Push(std::move(refused));
    // Restored after the bookkeeping so the caller reads the refusal's code.
    SetLastError(error);
  }
  return started;
}

// Halt clearing and cancellation are forwarded unrecorded; a cancelled transfer shows up in its
// completion status.
bool CaptureDriver::ClearPipeHalt(Handle pipe) { return inner_->ClearPipeHalt(pipe); }

bool CaptureDriver::CancelIo(Handle handle) { return inner_->CancelIo(handle); }

bool CaptureDriver::CloseHandle(Handle handle) {
  // The handle is forgotten even if the backend's close fails, and the backend's last error is
  // passed on.
  const bool ok = inner_->CloseHandle(handle);
  const std::uint32_t saved = GetLastError();
  {
    std::lock_guard lock(state_->mutex);
    state_->handles.erase(handle);
  }
  SetLastError(saved);
  return ok;
}

void CaptureDriver::SetDeviceEventSink(DeviceEventSink sink) {
  // An empty sink is passed on as empty, so the backend drops events instead of the capture
  // calling an empty function.
  if (!sink) {
    inner_->SetDeviceEventSink({});
    return;
  }
  std::shared_ptr<State> state = state_;
  inner_->SetDeviceEventSink([state, sink = std::move(sink)](DeviceEventKind kind, const std::string& path) {
    // A removal only marks the device; its renumbering happens at the next Open. Arrivals change
    // nothing here.
    if (kind == DeviceEventKind::Removal) {
      std::lock_guard lock(state->mutex);
      auto it = state->devices.find(path);
      if (it != state->devices.end()) it->second.left = true;
    }
    sink(kind, path);
  });
}

// On failure the capture, with the inner driver it holds, is destroyed and null returned.
std::unique_ptr<Driver> MakeCaptureDriver(std::unique_ptr<Driver> inner, const std::string& file,
                                          std::string* error) {
  auto capture = std::make_unique<CaptureDriver>(std::move(inner), file);
  if (!capture->Ok()) {
    if (error) *error = capture->error();
    return nullptr;
  }
  return capture;
}

}  // namespace nimbrel::usb
