#pragma once
// A capture of the USB traffic: a driver that holds another driver (any
// backend), forwards every call to it and writes each bulk and control
// transfer to a pcap file, its submission and its completion, as Linux's
// usbmon shows them (link type LINKTYPE_USB_LINUX_MMAPPED, 64-byte header),
// so that Wireshark and tshark decode it as USB.
//
// What is recorded: control transfers (CONTROL_SETUP kept per handle, then
// CONTROL_DATA) on endpoint 0 with their setup packet; bulk reads and writes
// with the endpoint address the device's configuration descriptor gives the
// pipe (read from the GET_DESCRIPTOR answer that went through), the data of
// OUT transfers at submission and of IN transfers at completion, the status
// (a Linux error number, negated: -EPIPE for a stall, -ENOENT for a
// cancelled transfer, -ESHUTDOWN for a device that has left) and the time.
// A record holds at most 262,144 bytes (what pcap readers take): of a longer
// transfer (an upload's 512,000-byte chunks) the first 262,080 data bytes
// are kept, and its length field tells the whole length.
// Other device-control requests (driver version, reset) and the clearing
// of a pipe's halt are forwarded and not recorded. A device that left (a removal event) comes back
// with the next device number, as it does on a real bus.
//
// Threads: transfers complete on the backends' threads; each record is
// copied there into a queue that one writer thread of the capture dumps, in
// the order of the records, so no transfer waits for the file.

#include <cstdint>
#include <memory>
#include <string>

#include "usb/Driver.h"

namespace nimbrel::usb {

// The fixed part of a record: the usbmon packet header, host byte order.
struct UsbmonHeader {
  std::uint64_t id = 0;        // the same for a transfer's submission and completion
  std::uint8_t type = 0;       // 'S' submission, 'C' completion
  std::uint8_t xferType = 0;   // 2 control, 3 bulk
  std::uint8_t epnum = 0;      // endpoint number, 0x80 for IN
  std::uint8_t devnum = 0;
  std::uint16_t busnum = 0;
  std::uint8_t flagSetup = 0;  // 0 with a setup packet, '-' without
  std::uint8_t flagData = 0;   // 0 with data, '<' / '>' without
  std::int64_t tsSec = 0;
  std::int32_t tsUsec = 0;
  std::int32_t status = 0;     // -EINPROGRESS on submission
  std::uint32_t urbLen = 0;    // bytes asked (submission) or moved (completion)
  std::uint32_t dataLen = 0;   // bytes that follow the header
  std::uint8_t setup[8] = {};
  std::int32_t interval = 0;
  std::int32_t startFrame = 0;
  std::uint32_t xferFlags = 0;
  std::uint32_t ndesc = 0;
};
static_assert(sizeof(UsbmonHeader) == 64, "the usbmon header is 64 bytes");

// The URB status (Linux error number, negated) of a driver-layer error code.
std::int32_t UsbmonStatus(std::uint32_t errorCode);

class CaptureDriver final : public Driver {
 public:
  // Writes to `file` (created or replaced). Check Ok() before use.
  CaptureDriver(std::unique_ptr<Driver> inner, const std::string& file);
  ~CaptureDriver() override;

  // False when the file could not be opened; error() says why.
  bool Ok() const;
  std::string error() const;
  // Writes what is queued and waits until it is in the file.
  void Flush();

  bool EnumerateDevicePaths(std::vector<std::string>& paths) override;
  Handle Open(const std::string& path) override;
  bool DeviceIoControl(Handle device, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                       std::uint32_t outSize, std::uint32_t* returned) override;
  bool ClearPipeHalt(Handle pipe) override;
  bool CancelIo(Handle handle) override;
  bool CloseHandle(Handle handle) override;
  void SetDeviceEventSink(DeviceEventSink sink) override;

 protected:
  bool StartTransfer(Handle pipe, bool in, void* buffer, std::uint32_t length, TransferDone done) override;

 private:
  class Writer;
  struct State;
  std::unique_ptr<Driver> inner_;
  std::shared_ptr<State> state_;
};

// Wraps `inner` in a capture to `file`; on failure, the error text and null.
std::unique_ptr<Driver> MakeCaptureDriver(std::unique_ptr<Driver> inner, const std::string& file,
                                          std::string* error);

}  // namespace nimbrel::usb
