/*
 * Builds a umockdev testbed that stands in for a USB bus, so libusb finds devices in sysfs and
 * talks to their usbfs nodes through ioctls. EmulatedUsb writes each device's sysfs record, with
 * its descriptors in hex, and attaches an EmulatedDevice as the ioctl handler of its node. The
 * handler runs on umockdev's worker thread and the test thread scripts it through QueueIn,
 * FailNext and similar calls, all under one mutex. A submitted URB is either completed at once
 * into the reapable queue or parked as in flight until data, a failure, a cancel or Vanish ends
 * it. Reaps hand the queue back in order, and waiters watch progress through one condition
 * variable.
 */
#include "usb/EmulatedUsb.h"

#include <gtest/gtest.h>

// umockdev and the usbfs definitions stay in this file.
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#if defined(__SANITIZE_THREAD__)
// GLib synchronises its threads with futexes, which ThreadSanitizer does not
// see: what umockdev's worker thread and the thread that drives the testbed
// do inside umockdev and GLib shows as races there. The ioctl handler's own
// code runs on that worker thread above frames the unwinder cannot follow,
// so its stacks carry none of these libraries and stay checked.
extern "C" const char* __tsan_default_suppressions() {
  // Each line is a ThreadSanitizer suppression that matches a library name anywhere in a reported
  // race's stack, so races inside these four libraries are dropped.
  return "race:libumockdev.so.0\n"
         "race:libglib-2.0.so.0\n"
         "race:libgobject-2.0.so.0\n"
         "race:libgio-2.0.so.0\n";
}
#endif

namespace nimbrel::testing {

namespace {

// These are USB descriptor type codes. They set byte 1 of the descriptors built here and select
// the answer to a GET_DESCRIPTOR request by the high byte of wValue.
constexpr std::uint8_t kDescriptorDevice = 1;
constexpr std::uint8_t kDescriptorConfiguration = 2;
constexpr std::uint8_t kDescriptorString = 3;

// Writes two lowercase hex digits per byte with no separators, as the sysfs descriptors attribute
// is written in the testbed record; {0x12, 0x01} becomes "1201". The pair buffer holds two digits
// and the terminator.
std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  char pair[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    text += pair;
  }
  return text;
}

// Stores a 16-bit field little-endian, as USB descriptors require; 0xFFF0 at offset 8 puts 0xF0 in
// byte 8 and 0xFF in byte 9. The caller must leave room for both bytes.
void Put16(std::vector<std::uint8_t>& v, std::size_t at, std::uint16_t value) {
  v[at] = static_cast<std::uint8_t>(value);
  v[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

// The length byte counts the two header bytes plus two bytes per character. Each char becomes one
// UTF-16LE unit with a zero high byte, so "Test Scanner" (12 chars) gives a 26-byte descriptor.
std::vector<std::uint8_t> StringDescriptor(const std::string& text) {
  std::vector<std::uint8_t> d{static_cast<std::uint8_t>(2 + 2 * text.size()), kDescriptorString};
  for (char c : text) {
    d.push_back(static_cast<std::uint8_t>(c));
    d.push_back(0);
  }
  return d;
}

// Passes umockdev's signal on to the device given as user data. A false result from HandleIoctl,
// which happens only for requests it does not know, becomes the signal's FALSE return.
gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  return static_cast<EmulatedDevice*>(self)->HandleIoctl(client) ? TRUE : FALSE;
}

void OnClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer self) {
  static_cast<EmulatedDevice*>(self)->ClientConnected();
}

}  // namespace

// This is the 18-byte USB device descriptor: USB 2.0, a 64-byte control packet size, device
// release 1.00, one configuration, and string indexes 1 and 2 for manufacturer and product. Index
// 3 for the serial is used only when hasSerial is set. The vendor and product IDs are patched in
// at offsets 8 and 10.
std::vector<std::uint8_t> DeviceDescriptor(const UsbDeviceProfile& profile) {
  std::vector<std::uint8_t> d{18, kDescriptorDevice, 0x00, 0x02, profile.deviceClass, 0, 0, 64, 0, 0, 0, 0, 0x00, 0x01,
                              1, 2, static_cast<std::uint8_t>(profile.hasSerial ? 3 : 0), 1};
  Put16(d, 8, profile.vendor);
  Put16(d, 10, profile.product);
  return d;
}

// Builds a configuration of one interface (number 0, class 0xFF) with a 7-byte bulk endpoint
// descriptor per profile endpoint, each with a 512-byte max packet. wTotalLength at offset 2 is
// patched once everything is appended; with the default two endpoints it is 9 + 9 + 2 * 7 = 32.
std::vector<std::uint8_t> ConfigurationDescriptor(const UsbDeviceProfile& profile) {
  std::vector<std::uint8_t> c{9, kDescriptorConfiguration, 0, 0, 1, 1, 0, 0xC0, 50};
  const std::vector<std::uint8_t> iface{9, 4, 0, 0, static_cast<std::uint8_t>(profile.endpoints.size()), 0xFF, 0, 0, 0};
  c.insert(c.end(), iface.begin(), iface.end());
  for (std::uint8_t ep : profile.endpoints) {
    const std::vector<std::uint8_t> e{7, 5, ep, 0x02, 0x00, 0x02, 0};
    c.insert(c.end(), e.begin(), e.end());
  }
  Put16(c, 2, static_cast<std::uint16_t>(c.size()));
  return c;
}

// ---- EmulatedDevice ----

EmulatedDevice::EmulatedDevice(UsbDeviceProfile profile, platform::InFlight* inFlight)
    : profile_(std::move(profile)), inFlight_(inFlight), driverBound_(profile_.kernelDriverBound) {
  // The signals carry this pointer as user data, so the device must stay at one address while the
  // handler lives. EmulatedUsb keeps each device behind a unique_ptr for that reason.
  handler_ = umockdev_ioctl_base_new();
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(OnIoctl), this);
  g_signal_connect(handler_, "client-connected", G_CALLBACK(OnClientConnected), this);
}

EmulatedDevice::~EmulatedDevice() {
  // Disconnecting first means no handler call can reach the device while it is being torn down.
  g_signal_handlers_disconnect_by_data(handler_, this);
  g_object_unref(handler_);
  std::lock_guard lock(mutex_);
  // Each held Urb carries a reference taken at submit time, released here for every URB that was
  // never reaped. The work units still held are then handed back to InFlight.
  for (Urb& u : flying_) g_object_unref(u.data);
  for (Urb& u : cancelled_) g_object_unref(u.data);
  for (Done& d : reapable_) g_object_unref(d.urb.data);
  if (inFlight_ && heldUnits_) inFlight_->Done(heldUnits_);
}

std::string EmulatedDevice::SysPath() const { return "/sys/devices/pci0000:00/0000:00:14.0/usb1/" + profile_.sysfsName; }

std::string EmulatedDevice::DevNode() const {
  char node[32];
  // The node is on bus 001 with the address zero-padded to three digits, so address 2 gives
  // "/dev/bus/usb/001/002".
  std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", profile_.address);
  return node;
}

void EmulatedDevice::ClientConnected() {
  std::lock_guard lock(mutex_);
  // Counts every client that opens the node; Opens() reports it.
  ++opens_;
}

void EmulatedDevice::QueueIn(std::uint8_t endpoint, std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  QueueInLocked(endpoint, std::move(bytes));
}

void EmulatedDevice::SetResponder(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

// The new transfer goes to the end of the endpoint's queue, but only the oldest read waiting on
// that endpoint is offered data. One QueueIn therefore completes at most one read, and anything it
// leaves stays queued for the next submit.
void EmulatedDevice::QueueInLocked(std::uint8_t endpoint, std::vector<std::uint8_t> bytes) {
  inQueue_[endpoint].push_back(std::move(bytes));
  for (auto it = flying_.begin(); it != flying_.end(); ++it) {
    if (it->endpoint != endpoint) continue;
    Urb urb = *it;
    if (FillInLocked(urb)) {
      flying_.erase(it);
    }
    break;
  }
}

void EmulatedDevice::NeverComplete(std::uint8_t endpoint) {
  std::lock_guard lock(mutex_);
  neverComplete_.insert(endpoint);
}

void EmulatedDevice::FailNext(std::uint8_t endpoint, int urbStatus) {
  std::lock_guard lock(mutex_);
  // Failures are kept per endpoint in FIFO order; TakeFailureLocked consumes them one per
  // transfer.
  failures_[endpoint].push_back(urbStatus);
  // A read that waits already takes the failure now.
  for (auto it = flying_.begin(); it != flying_.end(); ++it) {
    if (it->endpoint != endpoint) continue;
    const Urb urb = *it;
    flying_.erase(it);
    // Only the oldest waiting read on the endpoint is ended with the failure, with zero bytes. The
    // rest stay in flight.
    CompleteLocked(urb, TakeFailureLocked(endpoint), 0);
    break;
  }
}

namespace {
// How long the tests wait for the backend to reach the emulated device.
constexpr std::chrono::seconds kEmulationWait{5};
}  // namespace

void EmulatedDevice::Vanish() {
  std::lock_guard lock(mutex_);
  // gone_ makes HandleIoctl refuse every later request except reaping and discarding. That lets
  // libusb still collect the -ESHUTDOWN completions queued here.
  gone_ = true;
  for (const Urb& urb : flying_) CompleteLocked(urb, -ESHUTDOWN, 0);
  flying_.clear();
}

void EmulatedDevice::WaitForPendingIn(std::uint8_t endpoint) {
  std::unique_lock lock(mutex_);
  // changed_ is notified when a read is parked and on every completion. The wait gives up after
  // kEmulationWait and records a non-fatal test failure instead of throwing.
  const bool pending = changed_.wait_for(lock, kEmulationWait, [&] {
    return std::any_of(flying_.begin(), flying_.end(), [&](const Urb& u) { return u.endpoint == endpoint; });
  });
  if (!pending) ADD_FAILURE() << "no read was submitted to endpoint " << int{endpoint} << " within 5 s";
}

void EmulatedDevice::HoldCancelled() {
  std::lock_guard lock(mutex_);
  holdCancelled_ = true;
}

void EmulatedDevice::WaitForCancelled(std::size_t count) {
  std::unique_lock lock(mutex_);
  // Satisfied as soon as at least count URBs are held; the held ones are not released here.
  if (!changed_.wait_for(lock, kEmulationWait, [&] { return cancelled_.size() >= count; })) {
    ADD_FAILURE() << cancelled_.size() << " of " << count << " transfers were cancelled within 5 s";
  }
}

void EmulatedDevice::ReleaseCancelled(const std::vector<std::uint8_t>& partial) {
  std::lock_guard lock(mutex_);
  holdCancelled_ = false;
  for (const Urb& urb : cancelled_) {
    auto* u = reinterpret_cast<usbdevfs_urb*>(urb.data->data);
    // Each held URB gets as many of the partial bytes as its buffer takes and ends with -ENOENT
    // and that length. For example, 10 partial bytes into a 4-byte buffer complete with 4 bytes.
    const int n = std::min<int>(u->buffer_length, static_cast<int>(partial.size()));
    std::memcpy(u->buffer, partial.data(), static_cast<std::size_t>(n));
    CompleteLocked(urb, -ENOENT, n);
  }
  cancelled_.clear();
}

std::vector<std::vector<std::uint8_t>> EmulatedDevice::Written(std::uint8_t endpoint) const {
  std::lock_guard lock(mutex_);
  const auto it = written_.find(endpoint);
  // An endpoint that was never written yields an empty list. Otherwise the result is a copy of
  // every OUT transfer in submit order.
  return it == written_.end() ? std::vector<std::vector<std::uint8_t>>{} : it->second;
}

std::vector<ControlRecord> EmulatedDevice::Controls() const {
  std::lock_guard lock(mutex_);
  return controls_;
}

std::uint32_t EmulatedDevice::Register(std::uint8_t reg) const {
  std::lock_guard lock(mutex_);
  const auto it = registers_.find(reg);
  // A register never written reads as 0.
  return it == registers_.end() ? 0 : it->second;
}

void EmulatedDevice::SetRegister(std::uint8_t reg, std::uint32_t value) {
  std::lock_guard lock(mutex_);
  registers_[reg] = value;
}

int EmulatedDevice::Opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}
int EmulatedDevice::Claims() const {
  std::lock_guard lock(mutex_);
  return claims_;
}
int EmulatedDevice::Releases() const {
  std::lock_guard lock(mutex_);
  return releases_;
}
std::vector<std::uint8_t> EmulatedDevice::ClearedHalts() const {
  std::lock_guard lock(mutex_);
  return clearedHalts_;
}

int EmulatedDevice::Resets() const {
  std::lock_guard lock(mutex_);
  return resets_;
}
bool EmulatedDevice::KernelDriverBound() const {
  std::lock_guard lock(mutex_);
  return driverBound_;
}
int EmulatedDevice::PendingIn(std::uint8_t endpoint) const {
  std::lock_guard lock(mutex_);
  // Counts the URBs parked on the endpoint. This includes those held by NeverComplete but not
  // those held after a cancel.
  return static_cast<int>(
      std::count_if(flying_.begin(), flying_.end(), [&](const Urb& u) { return u.endpoint == endpoint; }));
}

void EmulatedDevice::FailPending(std::uint8_t endpoint, int urbStatus) {
  std::lock_guard lock(mutex_);
  // Every parked URB on the endpoint is ended in submit order with zero bytes; the erase keeps the
  // iterator valid.
  for (auto it = flying_.begin(); it != flying_.end();) {
    if (it->endpoint == endpoint) {
      CompleteLocked(*it, urbStatus, 0);
      it = flying_.erase(it);
    } else {
      ++it;
    }
  }
}

int EmulatedDevice::TakeFailureLocked(std::uint8_t endpoint) {
  // operator[] creates an empty queue for an unseen endpoint. A return of 0 means no failure is
  // queued, so a queued status of 0 is taken as no failure.
  auto& queue = failures_[endpoint];
  if (queue.empty()) return 0;
  const int status = queue.front();
  queue.pop_front();
  return status;
}

// The URB can be reaped from now on; libusb asks for it again and again.
void EmulatedDevice::CompleteLocked(const Urb& urb, int status, int actual) {
  // Each completion adds one unit to InFlight and counts it in heldUnits_. Reap hands all of them
  // back once it finds the queue empty. changed_ wakes any test thread that is waiting.
  reapable_.push_back(Done{urb, status, actual});
  if (inFlight_) {
    inFlight_->Add(1);
    ++heldUnits_;
  }
  changed_.notify_all();
}

// Returns false without touching the URB when nothing is queued, so the caller parks it. The
// transfer is moved out before pop_front, which would otherwise destroy it.
bool EmulatedDevice::FillInLocked(Urb& urb) {
  auto* u = reinterpret_cast<usbdevfs_urb*>(urb.data->data);
  auto& queue = inQueue_[urb.endpoint];
  if (queue.empty()) return false;
  const std::vector<std::uint8_t> bytes = std::move(queue.front());
  queue.pop_front();
  const int n = std::min<int>(u->buffer_length, static_cast<int>(bytes.size()));
  std::memcpy(u->buffer, bytes.data(), static_cast<std::size_t>(n));
  // More than the read asked for is babble.
  CompleteLocked(urb, static_cast<int>(bytes.size()) > u->buffer_length ? -EOVERFLOW : 0, n);
  return true;
}

void EmulatedDevice::ControlLocked(Urb& urb, std::uint8_t* buffer, int length) {
  ControlRecord r;
  // The first 8 bytes of a usbfs control buffer are the setup packet, with little-endian 16-bit
  // fields. The data stage follows at offset 8, and room clips wLength to what the buffer really
  // holds.
  r.bmRequestType = buffer[0];
  r.bRequest = buffer[1];
  r.wValue = static_cast<std::uint16_t>(buffer[2] | (buffer[3] << 8));
  r.wIndex = static_cast<std::uint16_t>(buffer[4] | (buffer[5] << 8));
  r.wLength = static_cast<std::uint16_t>(buffer[6] | (buffer[7] << 8));
  std::uint8_t* data = buffer + 8;
  const int room = std::min<int>(r.wLength, length - 8);
  // The data stage is recorded only for host-to-device requests (bit 7 clear); for IN requests it
  // is the space where the answer goes.
  if (!(r.bmRequestType & 0x80)) r.data.assign(data, data + room);
  controls_.push_back(r);

  // The request is recorded before a queued control-pipe failure ends it, so Controls() also lists
  // the failed requests.
  if (const int failure = TakeFailureLocked(0)) {
    CompleteLocked(urb, failure, 0);
    return;
  }
  std::vector<std::uint8_t> answer;
  bool stall = false;
  // 0x80 with bRequest 6 is the standard GET_DESCRIPTOR. Only configuration 0, the string language
  // list, and the profile's string indexes are answered, and anything else stalls.
  if (r.bmRequestType == 0x80 && r.bRequest == 6) {
    const std::uint8_t type = static_cast<std::uint8_t>(r.wValue >> 8);
    const std::uint8_t index = static_cast<std::uint8_t>(r.wValue);
    if (type == kDescriptorDevice) {
      answer = DeviceDescriptor(profile_);
    } else if (type == kDescriptorConfiguration && index == 0) {
      answer = ConfigurationDescriptor(profile_);
    } else if (type == kDescriptorString && index == 0) {
      answer = {4, kDescriptorString, 0x09, 0x04};
    } else if (type == kDescriptorString && profile_.strings.count(index)) {
      answer = StringDescriptor(profile_.strings.at(index));
    } else {
      stall = true;
    }
  } else if (r.bmRequestType == 0xC0) {
    // A vendor IN request returns the register named by bRequest as 4 little-endian bytes.
    // operator[] creates the register with 0 if it is missing.
    const std::uint32_t value = registers_[r.bRequest];
    answer = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
              static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  } else if (r.bmRequestType == 0x40) {
    // A vendor OUT request stores wValue in the low and wIndex in the high half, so wValue 0x1234
    // with wIndex 0x0001 stores 0x00011234.
    registers_[r.bRequest] = r.wValue | (static_cast<std::uint32_t>(r.wIndex) << 16);
  } else if (r.bmRequestType & 0x80) {
    stall = true;
  }
  if (stall) {
    CompleteLocked(urb, -EPIPE, 0);
    return;
  }
  // Answers are cut to the requested length. libusb asking for the configuration with wLength 9
  // gets only the header carrying wTotalLength, and then asks again with that length.
  const int n = std::min<int>(room, static_cast<int>(answer.size()));
  if (r.bmRequestType & 0x80) {
    std::memcpy(data, answer.data(), static_cast<std::size_t>(n));
    CompleteLocked(urb, 0, n);
  } else {
    // An OUT request reports its whole data stage as transferred.
    CompleteLocked(urb, 0, room);
  }
}

void EmulatedDevice::SubmitLocked(UMockdevIoctlData* urbData, UMockdevIoctlClient* client) {
  auto* u = reinterpret_cast<usbdevfs_urb*>(urbData->data);
  // Makes u->buffer point at a local copy of the client's buffer, written
  // back to the client when the URB is reaped.
  UMockdevIoctlData* buffer =
      umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(u->buffer_length), nullptr);
  if (buffer) g_object_unref(buffer);  // the URB keeps it
  // This reference keeps the URB data alive after this ioctl returns; Reap or the destructor
  // releases it.
  Urb urb{umockdev_ioctl_data_ref(urbData), u->endpoint, u->type};
  // The submit itself succeeds at once, before the transfer is handled. Its result reaches libusb
  // only through a later reap.
  umockdev_ioctl_client_complete(client, 0, 0);

  auto* bytes = static_cast<std::uint8_t*>(u->buffer);
  // Control URBs are looked up as endpoint 0 here, matching NeverComplete(0). The branches are
  // tried in order: held, control, queued failure, OUT write, IN read.
  if (neverComplete_.count(u->type == USBDEVFS_URB_TYPE_CONTROL ? 0 : u->endpoint)) {
    flying_.push_back(urb);
    changed_.notify_all();
  } else if (u->type == USBDEVFS_URB_TYPE_CONTROL) {
    ControlLocked(urb, bytes, u->buffer_length);
  } else if (const int failure = TakeFailureLocked(u->endpoint)) {
    CompleteLocked(urb, failure, 0);
  } else if (!(u->endpoint & 0x80)) {
    // The written bytes are recorded and the write completes with its full length before the
    // responder runs. That way, in reap order, the write's completion comes before any answer it
    // triggers.
    const std::vector<std::uint8_t>& data = written_[u->endpoint].emplace_back(bytes, bytes + u->buffer_length);
    CompleteLocked(urb, 0, u->buffer_length);
    if (responder_) {
      // Answers may target any endpoint. Each can complete a read already waiting there or is
      // queued for the next one.
      for (Answer& answer : responder_(u->endpoint, data)) QueueInLocked(answer.first, std::move(answer.second));
    }
  } else if (!FillInLocked(urb)) {
    flying_.push_back(urb);
    changed_.notify_all();
  }
}

void EmulatedDevice::Reap(UMockdevIoctlClient* client) {
  std::unique_lock lock(mutex_);
  // An empty queue means libusb has reaped everything and, as the header relies on, has run those
  // completions. Only then are the held units given back.
  if (reapable_.empty()) {
    // libusb has run the completions of everything it reaped before.
    const std::int64_t units = heldUnits_;
    heldUnits_ = 0;
    const bool gone = gone_;
    lock.unlock();
    // InFlight::Done is called after the device lock is released.
    if (inFlight_ && units) inFlight_->Done(units);
    // Both reap requests are answered the same way and never block: EAGAIN while the device is
    // present, ENODEV once it has vanished.
    umockdev_ioctl_client_complete(client, -1, gone ? ENODEV : EAGAIN);
    return;
  }
  Done done = reapable_.front();
  reapable_.pop_front();
  lock.unlock();
  // The status and length are written into the local copy of the client's URB. The client's own
  // URB address is then stored in the pointer the reap argument points to.
  auto* u = reinterpret_cast<usbdevfs_urb*>(done.urb.data->data);
  u->status = done.status;
  u->actual_length = done.actual;
  UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(void*), nullptr);
  umockdev_ioctl_data_set_ptr(pointer, 0, done.urb.data);
  umockdev_ioctl_client_complete(client, 0, 0);
  g_object_unref(pointer);
  // This drops the reference taken when the URB was submitted.
  g_object_unref(done.urb.data);
}

void EmulatedDevice::Discard(UMockdevIoctlClient* client) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  // The argument holds the client-side address of the URB to cancel, and it is matched against the
  // client address of each parked URB.
  const auto address = reinterpret_cast<gulong>(*reinterpret_cast<void**>(arg->data));
  std::lock_guard lock(mutex_);
  const auto it =
      std::find_if(flying_.begin(), flying_.end(), [&](const Urb& u) { return u.data->client_addr == address; });
  if (it == flying_.end()) {
    // Already given back (or never known): the kernel says EINVAL.
    umockdev_ioctl_client_complete(client, -1, EINVAL);
    return;
  }
  const Urb urb = *it;
  flying_.erase(it);
  // With HoldCancelled set, the URB waits in cancelled_ for ReleaseCancelled. Otherwise it ends
  // now with -ENOENT and no bytes. Either way the discard itself succeeds.
  if (holdCancelled_) {
    cancelled_.push_back(urb);
    changed_.notify_all();
  } else {
    CompleteLocked(urb, -ENOENT, 0);
  }
  umockdev_ioctl_client_complete(client, 0, 0);
}

bool EmulatedDevice::HandleIoctl(UMockdevIoctlClient* client) {
  const gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  {
    std::lock_guard lock(mutex_);
    // Checked under the lock before dispatch. The lock is released again so that Reap and Discard
    // can take it themselves.
    if (gone_ && request != USBDEVFS_REAPURB && request != USBDEVFS_REAPURBNDELAY &&
        request != USBDEVFS_DISCARDURB) {
      umockdev_ioctl_client_complete(client, -1, ENODEV);
      return true;
    }
  }
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      // The reply is a 32-bit capability mask written through the resolved argument.
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
      *reinterpret_cast<guint32*>(d->data) = USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_BULK_CONTINUATION |
                                              USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT |
                                              USBDEVFS_CAP_ZERO_PACKET;
      umockdev_ioctl_client_complete(client, 0, 0);
      g_object_unref(d);
      return true;
    }
    case USBDEVFS_CLAIMINTERFACE: {
      std::lock_guard lock(mutex_);
      // Without DISCONNECT_CLAIM, a bound kernel driver or another program's claim makes the plain
      // claim fail with EBUSY. claims_ counts only the successful claims.
      if (driverBound_ || profile_.claimedByAnotherProgram) {
        umockdev_ioctl_client_complete(client, -1, EBUSY);
        return true;
      }
      ++claims_;
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    }
    case USBDEVFS_DISCONNECT_CLAIM: {
      // libusb asks to take the interface from any driver but its own.
      std::lock_guard lock(mutex_);
      // A driver that is bound but not stuck is detached and remembered in driverDetached_. That
      // lets a later USBDEVFS_CONNECT bind it again.
      if (profile_.claimedByAnotherProgram || (driverBound_ && profile_.kernelDriverStuck)) {
        umockdev_ioctl_client_complete(client, -1, EBUSY);
        return true;
      }
      if (driverBound_) {
        driverBound_ = false;
        driverDetached_ = true;
      }
      ++claims_;
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    }
    case USBDEVFS_RELEASEINTERFACE: {
      std::lock_guard lock(mutex_);
      ++releases_;
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    }
    case USBDEVFS_GETDRIVER: {
      std::lock_guard lock(mutex_);
      // ENODATA means no driver is bound. A bound driver takes precedence over another program's
      // claim when the name is chosen.
      if (!driverBound_ && !profile_.claimedByAnotherProgram) {
        umockdev_ioctl_client_complete(client, -1, ENODATA);
        return true;
      }
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
      // A claim through usbfs shows as the driver "usbfs".
      std::strcpy(reinterpret_cast<usbdevfs_getdriver*>(d->data)->driver,
                  driverBound_ ? "scanner-test-driver" : "usbfs");
      umockdev_ioctl_client_complete(client, 0, 0);
      g_object_unref(d);
      return true;
    }
    case USBDEVFS_IOCTL: {
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
      // Only the wrapped ioctl_code is read. Codes other than DISCONNECT and CONNECT are answered
      // with success.
      const int code = reinterpret_cast<usbdevfs_ioctl*>(d->data)->ioctl_code;
      g_object_unref(d);
      std::lock_guard lock(mutex_);
      if (code == static_cast<int>(USBDEVFS_DISCONNECT)) {
        if (!driverBound_) {
          umockdev_ioctl_client_complete(client, -1, ENODATA);
          return true;
        }
        if (profile_.kernelDriverStuck) {
          umockdev_ioctl_client_complete(client, -1, EIO);
          return true;
        }
        driverBound_ = false;
        driverDetached_ = true;
      } else if (code == static_cast<int>(USBDEVFS_CONNECT)) {
        // CONNECT binds again only a driver this emulation detached. It clears the record either
        // way, so a second CONNECT does nothing.
        if (driverDetached_) driverBound_ = true;
        driverDetached_ = false;
      }
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    }
    case USBDEVFS_RESET: {
      std::lock_guard lock(mutex_);
      ++resets_;
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    }
    case USBDEVFS_CLEAR_HALT: {
      // The argument is the endpoint address.
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
      // The endpoint address is read as an unsigned int and cut to its low byte before it is
      // recorded.
      const auto endpoint = static_cast<std::uint8_t>(*reinterpret_cast<unsigned int*>(d->data));
      g_object_unref(d);
      std::lock_guard lock(mutex_);
      clearedHalts_.push_back(endpoint);
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    }
    // These requests are accepted without any effect on the emulated state.
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_RESETEP:
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    case USBDEVFS_SUBMITURB: {
      // SubmitLocked takes its own reference to the URB data when it keeps the URB. The reference
      // from resolve is dropped afterwards.
      UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
      {
        std::lock_guard lock(mutex_);
        SubmitLocked(urbData, client);
      }
      g_object_unref(urbData);
      return true;
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
      Reap(client);
      return true;
    case USBDEVFS_DISCARDURB:
      Discard(client);
      return true;
    default:
      // Unknown requests are logged and reported unhandled through the signal's FALSE return.
      std::fprintf(stderr, "emulated usbfs: request 0x%lx not handled\n", static_cast<unsigned long>(request));
      return false;
  }
}

// ---- EmulatedUsb ----

EmulatedUsb::EmulatedUsb(platform::InFlight* inFlight, bool withBus) : inFlight_(inFlight) {
  // The testbed is created before anything else. A null result throws, so the object never exists
  // without one.
  testbed_ = umockdev_testbed_new();
  if (!testbed_) throw std::runtime_error("umockdev testbed");
  if (!withBus) return;
  UsbDeviceProfile hub;
  // The root hub's record occupies the bus's usb1 entry with address 1. Its descriptors are built
  // from a profile like any device, so they include a configuration with one endpoint 0x81.
  hub.deviceClass = 0x09;
  hub.vendor = 0x1D6B;
  hub.product = 0x0002;
  hub.endpoints = {0x81};
  std::vector<std::uint8_t> descriptors = DeviceDescriptor(hub);
  const auto config = ConfigurationDescriptor(hub);
  descriptors.insert(descriptors.end(), config.begin(), config.end());
  // The testbed record uses P for the sysfs path, N for the device node, E for uevent properties,
  // A for attributes and H for an attribute given in hex.
  const std::string description =
      "P: /devices/pci0000:00/0000:00:14.0/usb1\n"
      "N: bus/usb/001/001\n"
      "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
      "E: BUSNUM=001\nE: DEVNUM=001\nE: DEVNAME=/dev/bus/usb/001/001\n"
      "A: busnum=1\\n\nA: devnum=1\\n\nA: speed=480\\n\nA: bConfigurationValue=1\\n\n"
      "A: serial=0000:00:14.0\\n\n"
      "H: descriptors=" + Hex(descriptors) + "\n";
  umockdev_testbed_add_from_string(testbed_, description.c_str(), nullptr);
}

EmulatedUsb::~EmulatedUsb() {
  // The handlers go with the testbed; the devices' state after that.
  g_object_unref(testbed_);
  devices_.clear();
}

std::string EmulatedUsb::RootDir() const {
  gchar* dir = umockdev_testbed_get_root_dir(testbed_);
  // The returned string is a copy owned by the caller, so it is freed once copied.
  std::string text(dir);
  g_free(dir);
  return text;
}

EmulatedDevice& EmulatedUsb::Add(const UsbDeviceProfile& profile) {
  // Devices are owned through unique_ptr so that the references handed out, and the signal data
  // pointer, stay valid as more devices are added.
  devices_.push_back(std::make_unique<EmulatedDevice>(profile, inFlight_));
  EmulatedDevice& device = *devices_.back();
  // The ioctl handler is attached to the node path before the sysfs record that announces the
  // device is added.
  if (!umockdev_testbed_attach_ioctl(testbed_, device.DevNode().c_str(), device.handler(), nullptr)) {
    throw std::runtime_error("umockdev: attach ioctl handler");
  }
  std::vector<std::uint8_t> descriptors = DeviceDescriptor(profile);
  const auto config = ConfigurationDescriptor(profile);
  descriptors.insert(descriptors.end(), config.begin(), config.end());
  char numbers[160];
  std::snprintf(numbers, sizeof numbers,
                "E: BUSNUM=001\nE: DEVNUM=%03d\nE: DEVNAME=/dev/bus/usb/001/%03d\n"
                "A: busnum=1\\n\nA: devnum=%d\\n\n",
                profile.address, profile.address, profile.address);
  // substr(4) strips "/sys" from the sys path and substr(5) strips "/dev/" from the node, giving
  // for example "P: /devices/pci0000:00/0000:00:14.0/usb1/1-4" and "N: bus/usb/001/002".
  std::string description = "P: " + device.SysPath().substr(4) + "\n" + "N: " + device.DevNode().substr(5) + "\n" +
                            "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n" + numbers +
                            "A: speed=480\\n\nA: bConfigurationValue=1\\n\n";
  // Without hasSerial the serial attribute is left out, and the device descriptor names no serial
  // string.
  if (profile.hasSerial) description += "A: serial=" + profile.serial + "\\n\n";
  description += "H: descriptors=" + Hex(descriptors) + "\n";
  if (!umockdev_testbed_add_from_string(testbed_, description.c_str(), nullptr)) {
    throw std::runtime_error("umockdev: add device " + profile.sysfsName);
  }
  return device;
}

void EmulatedUsb::AddSerialPort() {
  // The record describes a tty device with no USB parents. Its serial attribute matches the
  // default USB serial.
  umockdev_testbed_add_from_string(testbed_,
                                   "P: /devices/pnp0/00:05/tty/ttyS0\nN: ttyS0\n"
                                   "E: SUBSYSTEM=tty\nE: DEVNAME=/dev/ttyS0\n"
                                   "A: serial=00000000051B\\n\n",
                                   nullptr);
}

void EmulatedUsb::AddInterfaceOf(const EmulatedDevice& device) {
  // The interface entry is named after the device with configuration 1, interface 0 appended, so
  // "1-4" gives "1-4:1.0".
  const std::string name = device.profile().sysfsName + ":1.0";
  const std::string description = "P: " + device.SysPath().substr(4) + "/" + name + "\n" +
                                  "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n"
                                  "A: bInterfaceNumber=00\\n\nA: bInterfaceClass=ff\\n\n";
  umockdev_testbed_add_from_string(testbed_, description.c_str(), nullptr);
}

void EmulatedUsb::RemoveUevent(const EmulatedDevice& device) {
  umockdev_testbed_uevent(testbed_, device.SysPath().c_str(), "remove");
}

void EmulatedUsb::Unplug(EmulatedDevice& device) {
  // Vanish comes first so that pending requests end with -ESHUTDOWN before the remove uevent
  // reaches libusb's hot-plug.
  device.Vanish();
  RemoveUevent(device);
  umockdev_testbed_remove_device(testbed_, device.SysPath().c_str());
}

}  // namespace nimbrel::testing
