// Playing a USB capture back as the device, over a USB/IP server of its own.

#include "nimbrel_sim/Replay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "UsbipFrames.h"
#include "Wire.h"
#include "nimbrel_sim/Protocol.h"

namespace nimbrel::sim {

namespace {

using usbip::Bytes;

// Formats printf-style text into a 1024-byte buffer, so vsnprintf cuts any longer text and a
// report line never exceeds 1023 characters. The attribute lets the compiler check each format
// string against its arguments.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// Milliseconds on the steady clock. The idle time and the restart deadline use it, so a change of
// the wall clock moves neither.
std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The usbmon packet header of a record (64 bytes, the writer's byte order:
// little-endian here).
constexpr std::size_t kUsbmonHeader = 64;
// The pcap link type of usbmon records with the 64-byte header; Load refuses any other link type.
constexpr int kLinkTypeUsbLinuxMmapped = 220;
// The usbmon transfer-type codes. Records of any other type are left out when transfers are built.
constexpr std::uint8_t kXferControl = 2;
constexpr std::uint8_t kXferBulk = 3;
// Negated errno values, as usbmon stores them in the status field. ENOENT and ECONNRESET mark a
// URB the host cancelled; ESHUTDOWN and ENODEV mark a device that left.
constexpr std::int32_t kEnoent = -2;
constexpr std::int32_t kEnodev = -19;
constexpr std::int32_t kEshutdown = -108;
constexpr std::int32_t kEconnreset = -104;

// One usbmon record: the submission ('S') or completion ('C') of the URB named by id. Its fields
// are copied raw from the header.
struct Record {
  // Numbering counts every packet in the file, including those too short to keep, so a number
  // points at the packet's place in the file.
  std::size_t packet = 0;  // 1-based, as Wireshark numbers them
  std::uint64_t id = 0;
  char type = 0;
  std::uint8_t xfer = 0, ep = 0, devnum = 0;
  std::int32_t status = 0;
  // On a submission this is the length asked for; on a completion it is the length moved.
  std::uint32_t urbLen = 0;
  std::array<std::uint8_t, 8> setup{};
  // Only the captured part of the data: a long transfer may hold fewer bytes than its length.
  Bytes data;
};

// One transfer: a submission and (unless the capture ends first) its completion.
struct Transfer {
  // completePacket stays 0 when the capture ends before the completion; the restart report then
  // names the submission instead.
  std::size_t submitPacket = 0, completePacket = 0;
  std::uint8_t xfer = 0, ep = 0, devnum = 0;  // ep with 0x80 for IN
  std::array<std::uint8_t, 8> setup{};
  Bytes out;  // OUT data as submitted
  Bytes in;   // IN data as completed
  // asked comes from the submission and moved from the completion; moved is the length a bulk OUT
  // answer reports.
  std::uint32_t asked = 0, moved = 0;
  std::int32_t status = 0;
  bool complete = false;
  // Set once the transfer is answered or skipped. cursor_ moves only past played transfers, and a
  // request matched ahead of the cursor is marked here first.
  bool played = false;
  // The upload this transfer belongs to, taken from the last upload header before it in play
  // order.
  std::string stage;
};

// A standard device-to-host GET_DESCRIPTOR request. The key puts wValue above wIndex: string 2 in
// language 0x0409 has wValue 0x0302, so its key is 0x03020409.
bool IsDescriptorRequest(const std::array<std::uint8_t, 8>& s) { return s[0] == 0x80 && s[1] == 6; }
std::uint32_t DescriptorKey(const std::array<std::uint8_t, 8>& s) {
  return std::uint32_t(s[2] | s[3] << 8) << 16 | std::uint32_t(s[4] | s[5] << 8);
}
// An upload header is data at least one frame long that starts with the header magic; shorter data
// never counts as one.
bool IsUploadHeader(const Bytes& b) { return b.size() >= kFrameSize && wire::Get32(b.data()) == magic::kCDb; }
// Gone and Cancelled split the error statuses into a device that left and a cancellation by the
// host.
bool Gone(std::int32_t status) { return status == kEshutdown || status == kEnodev; }
bool Cancelled(std::int32_t status) { return status == kEnoent || status == kEconnreset; }

// Hex of bytes [from, to), cut at the end of b. An empty range gives "(nothing)", for example when
// the received data ends before the first difference.
std::string Hex(const Bytes& b, std::size_t from, std::size_t to) {
  std::string s;
  for (std::size_t i = from; i < to && i < b.size(); ++i) s += Format(i == from ? "%02X" : " %02X", b[i]);
  return s.empty() ? "(nothing)" : s;
}

// The stage an upload's header names, by its command code.
std::string StageOfUpload(std::uint32_t command) {
  // An unknown command code still gets a label, with the code in hex.
  switch (command) {
    case 0x00200000: return "stage 1 of 5 (boot loader)";
    case 0x00400000: return "stage 2 of 5 (GUI resources)";
    case 0x00100000: return "stage 3 of 5 (solution)";
    case 0x00300000: return "stage 4 of 5 (System Info)";
    case 0x00000000: return "stage 5 of 5 (FPGA)";
    default: return Format("the upload of command 0x%08X", command);
  }
}

// Reads exactly n bytes and waits at most timeoutMs for each piece. It returns false on a timeout,
// a poll failure, a closed peer or a recv error, and the buffer may then be partly filled.
bool ReadAll(int fd, std::uint8_t* p, std::size_t n, int timeoutMs) {
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, timeoutMs) <= 0) return false;
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= std::size_t(got);
  }
  return true;
}

// Sends every byte, retrying after EINTR and after short sends. MSG_NOSIGNAL turns a closed peer
// into a false result instead of SIGPIPE.
bool WriteAll(int fd, const Bytes& b) {
  std::size_t at = 0;
  while (at < b.size()) {
    const ssize_t n = ::send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += std::size_t(n);
  }
  return true;
}

}  // namespace

// Holds the transfers to play and the server state. Run drives all of it from one poll loop on the
// caller's thread, so no member is shared between threads.
class Replay::Impl {
 public:
  // ---- loading ----

  bool Load(const std::string& file, std::string* error) {
    char err[PCAP_ERRBUF_SIZE] = {};
    // pcap fills err when the file cannot be opened, and that text becomes the error.
    pcap_t* p = pcap_open_offline(file.c_str(), err);
    if (!p) return Fail(error, err);
    if (pcap_datalink(p) != kLinkTypeUsbLinuxMmapped) {
      pcap_close(p);
      return Fail(error, Format("not a USB capture (link type %d, not %d)", pcap_datalink(p), kLinkTypeUsbLinuxMmapped));
    }
    std::vector<Record> records;
    pcap_pkthdr* h = nullptr;
    const u_char* bytes = nullptr;
    int rc = 0;
    std::size_t number = 0;
    // pcap_next_ex gives 1 for each packet and a negative value at the end of the file or on a
    // read error, which ends the loop either way.
    while ((rc = pcap_next_ex(p, &h, &bytes)) == 1) {
      ++number;
      // A packet shorter than the usbmon header is skipped but still counted, so later packet
      // numbers stay true to the file.
      if (h->caplen < kUsbmonHeader) continue;
      Record r;
      r.packet = number;
      // Header offsets of usbmon records: id 0, type 8, transfer type 9, endpoint 10, device 11,
      // status 28, length 32, captured data length 36, setup 40. They are copied in host byte
      // order.
      std::memcpy(&r.id, bytes, 8);
      r.type = char(bytes[8]);
      r.xfer = bytes[9];
      r.ep = bytes[10];
      r.devnum = bytes[11];
      std::memcpy(&r.status, bytes + 28, 4);
      std::memcpy(&r.urbLen, bytes + 32, 4);
      std::uint32_t dataLen = 0;
      std::memcpy(&dataLen, bytes + 36, 4);
      std::memcpy(r.setup.data(), bytes + 40, 8);
      // Keeps only what the file holds: a record that claims 1024 data bytes in a 64+256-byte
      // packet keeps 256.
      const std::size_t have = std::min<std::size_t>(dataLen, h->caplen - kUsbmonHeader);
      r.data.assign(bytes + kUsbmonHeader, bytes + kUsbmonHeader + have);
      records.push_back(std::move(r));
    }
    // A read error still keeps the packets read so far; the note goes into Description and into
    // the end-of-capture report.
    if (rc == PCAP_ERROR) {
      cutNote_ = Format("the file is cut off after packet %zu (%s)", number, pcap_geterr(p));
    }
    pcap_close(p);
    packets_ = number;

    // Maps the URB ids of submissions not yet completed. A completion whose id is not open
    // (submitted before the capture began) is dropped, and an id used again after its completion
    // starts a new transfer.
    std::map<std::uint64_t, std::size_t> open;  // URB id -> transfer
    std::vector<std::size_t> completionOrder;
    for (Record& r : records) {
      if (r.xfer != kXferControl && r.xfer != kXferBulk) continue;
      if (r.type == 'S') {
        Transfer t;
        t.submitPacket = r.packet;
        t.xfer = r.xfer;
        t.ep = r.ep;
        t.devnum = r.devnum;
        t.setup = r.setup;
        t.asked = r.urbLen;
        // OUT data is taken from the submission; IN data comes from the completion further below.
        if (!(r.ep & 0x80)) t.out = std::move(r.data);
        open[r.id] = transfers_.size();
        transfers_.push_back(std::move(t));
      } else if (r.type == 'C') {
        auto it = open.find(r.id);
        if (it == open.end()) continue;
        Transfer& t = transfers_[it->second];
        t.completePacket = r.packet;
        t.status = r.status;
        t.moved = r.urbLen;
        if (r.ep & 0x80) t.in = std::move(r.data);
        t.complete = true;
        completionOrder.push_back(it->second);
        open.erase(it);
      }
    }
    // Descriptors, and the order of play: completions first, in their order,
    // then what never completed (where the capture was cut off).
    std::vector<Transfer> ordered;
    // Completed transfers are played in completion order. The open ones follow; the map yields
    // them by URB id, so only that tail is re-sorted by submission packet.
    for (std::size_t i : completionOrder) ordered.push_back(std::move(transfers_[i]));
    for (auto& [id, i] : open) ordered.push_back(std::move(transfers_[i]));
    std::stable_sort(ordered.begin() + std::ptrdiff_t(completionOrder.size()), ordered.end(),
                     [](const Transfer& a, const Transfer& b) { return a.submitPacket < b.submitPacket; });
    transfers_.clear();
    // The stage label for transfers before any upload header.
    std::string stage = "before the first upload (connect, greeting, System Info)";
    for (Transfer& t : ordered) {
      // Descriptor requests leave the played sequence. For each key the longest successful answer
      // is kept: a short first read (say 8 bytes) followed by a full one leaves the full answer.
      if (t.xfer == kXferControl && IsDescriptorRequest(t.setup)) {
        if (t.complete && t.status == 0) {
          Bytes& kept = descriptors_[DescriptorKey(t.setup)];
          if (t.in.size() > kept.size()) kept = t.in;
        }
        continue;
      }
      // The stage changes at the header transfer itself, so the header is reported as part of its
      // own upload.
      if (t.xfer == kXferBulk && !(t.ep & 0x80) && IsUploadHeader(t.out)) {
        stage = StageOfUpload(wire::Get32(t.out.data() + offset::kHeaderCommand));
      }
      t.stage = stage;
      transfers_.push_back(std::move(t));
    }
    // The device descriptor's key is wValue 0x0100 with wIndex 0, which is 0x01000000; the
    // configuration descriptor's is 0x02000000.
    const auto device = descriptors_.find(0x0100u << 16);
    const auto config = descriptors_.find(0x0200u << 16);
    // 18 and 9 are the standard lengths of these descriptors, and the offsets read below need
    // them.
    if (device == descriptors_.end() || device->second.size() < 18)
      return Fail(error, "the capture holds no device descriptor");
    if (config == descriptors_.end() || config->second.size() < 9)
      return Fail(error, "the capture holds no configuration descriptor");
    const Bytes& d = device->second;
    const Bytes& c = config->second;
    exported_.path = "/sys/devices/replay/usb1/1-1";
    exported_.busId = "1-1";
    // Device descriptor offsets: idVendor 8–9, idProduct 10–11, bcdDevice 12–13, class, subclass
    // and protocol 4–6, bNumConfigurations 17. bConfigurationValue is at offset 5 of the
    // configuration.
    exported_.idVendor = std::uint16_t(d[8] | d[9] << 8);
    exported_.idProduct = std::uint16_t(d[10] | d[11] << 8);
    exported_.bcdDevice = std::uint16_t(d[12] | d[13] << 8);
    exported_.deviceClass = d[4];
    exported_.deviceSubClass = d[5];
    exported_.deviceProtocol = d[6];
    exported_.numConfigurations = d[17];
    exported_.configurationValue = c[5];
    // Walks the configuration's descriptors by their bLength. A zero length ends the walk, since
    // it would never advance. Each interface descriptor (type 4) adds its class, subclass and
    // protocol from offsets 5–7.
    for (std::size_t at = 0; at + 2 <= c.size() && c[at] != 0; at += c[at]) {
      if (c[at + 1] == 4 && at + 8 <= c.size()) exported_.interfaces.push_back({c[at + 5], c[at + 6], c[at + 7]});
    }
    // A capture with only descriptor requests has nothing to play.
    if (transfers_.empty()) return Fail(error, "the capture holds no transfer to play");
    // The first transfer's device number is the starting one; a later change to it marks a
    // restart.
    devnum_ = transfers_.front().devnum;
    return true;
  }

  std::string Description() const {
    std::size_t restarts = 0;
    // Only changes of device number between neighbouring transfers count here; a departure shown
    // by a status alone is not counted.
    for (std::size_t i = 1; i < transfers_.size(); ++i) restarts += transfers_[i].devnum != transfers_[i - 1].devnum;
    std::string s = Format("%zu packets, %zu transfers to play, %zu descriptors, %zu restarts", packets_,
                           transfers_.size(), descriptors_.size(), restarts);
    if (!cutNote_.empty()) s += "; " + cutNote_;
    return s;
  }

  // ---- serving ----

  bool Start(std::uint16_t port, std::string* error) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listenFd_ < 0) return Fail(error, std::strerror(errno));
    const int on = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 8) != 0)
      return Fail(error, std::strerror(errno));
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    return true;
  }

  ~Impl() {
    CloseConn();
    if (listenFd_ >= 0) ::close(listenFd_);
  }

  ReplayOutcome Run(const ReplayOptions& options, const volatile std::sig_atomic_t* stop,
                    const std::function<void(const std::string&)>& print) {
    options_ = options;
    print_ = print;
    // The idle time is measured from the start of Run until the first request arrives.
    lastRequestMs_ = SteadyMs();
    // Each pass polls for at most 100 ms, so the stop flag and the timers are checked about ten
    // times a second.
    while (!outcome_) {
      if (stop && *stop) return ReplayOutcome::Stopped;
      std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
      if (conn_ >= 0) fds.push_back({conn_, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 100);
      if (fds[0].revents & POLLIN) Accept();
      // POLLHUP and POLLERR also go to TakeUrb, where the failing read closes the connection.
      if (fds.size() > 1 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) TakeUrb();
      if (outcome_) break;
      // Played only once every transfer is past and the updater has also let go of the connection;
      // while it stays connected the loop keeps serving it.
      if (cursor_ >= transfers_.size() && conn_ < 0) {
        Line(Format("replay: the whole capture was played: %zu transfers, %llu bulk OUT bytes received",
                    transfers_.size(), static_cast<unsigned long long>(bulkOutBytes_)));
        outcome_ = ReplayOutcome::Played;
        break;
      }
      // The idle time counts once an updater has come.
      if (imports_ > 0 && cursor_ < transfers_.size() && SteadyMs() - lastRequestMs_ > options_.idleMs) {
        // The report names the transfer the capture expects next, so the place where the updater
        // stopped can be found in the capture.
        const Transfer& t = transfers_[cursor_];
        Line(Format("replay: no request from the updater for %lld ms; the capture expects next %s (packet %zu, %s)",
                    static_cast<long long>(options_.idleMs), What(t).c_str(), t.submitPacket, t.stage.c_str()));
        outcome_ = ReplayOutcome::Idle;
      }
    }
    // Every outcome but Stopped closes the connection here. Stopped returns at once, and the
    // destructor closes it then.
    CloseConn();
    return *outcome_;
  }

  std::uint16_t Port() const { return port_; }

 private:
  static bool Fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
  }

  void Line(const std::string& text) {
    if (print_) print_(text);
  }

  // The device stays away until the restart deadline. While away it is not listed and cannot be
  // imported.
  bool Away() const { return SteadyMs() < awayUntilMs_; }

  static std::string What(const Transfer& t) {
    if (t.xfer == kXferControl)
      return Format("control %s request %02X %02X %02X %02X %02X %02X %02X %02X", (t.setup[0] & 0x80) ? "IN" : "OUT",
                    t.setup[0], t.setup[1], t.setup[2], t.setup[3], t.setup[4], t.setup[5], t.setup[6], t.setup[7]);
    if (t.ep & 0x80) return Format("bulk IN 0x%02X, %u bytes", t.ep, t.asked);
    return Format("bulk OUT 0x%02X, %zu bytes", t.ep, t.out.size());
  }

  // Serves one operation per accepted socket. A devlist is answered and closed; a successful
  // import keeps the socket as conn_.
  void Accept() {
    const int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) return;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::uint8_t op[usbip::kOpHeader];
    // Waits at most 2 s for each piece of the operation header, and the loop serves nothing else
    // meanwhile.
    if (!ReadAll(fd, op, sizeof op, 2000)) {
      ::close(fd);
      return;
    }
    // The USB/IP operation code sits big-endian in bytes 2–3 of the header.
    const std::uint16_t code = usbip::Be16(op + 2);
    Bytes reply;
    // The device is listed and importable unless a restart keeps it away.
    const bool present = !Away() && cursor_ < transfers_.size() + 1;
    if (code == usbip::kReqDevlist) {
      usbip::PutOp(reply, usbip::kRepDevlist, usbip::kStatusOk);
      usbip::PutBe32(reply, present ? 1 : 0);
      if (present) usbip::PutExported(reply, exported_, true);
      WriteAll(fd, reply);
      ::close(fd);
      return;
    }
    if (code == usbip::kReqImport) {
      std::uint8_t busId[usbip::kBusIdSize];
      const bool read = ReadAll(fd, busId, sizeof busId, 2000);
      // The reply is busy when a client already holds the device. A short read, an absent device
      // or a bus ID that differs up to its first NUL give "no device".
      if (!read || !present || conn_ >= 0 ||
          std::string(reinterpret_cast<const char*>(busId), strnlen(reinterpret_cast<const char*>(busId), sizeof busId)) !=
              exported_.busId) {
        usbip::PutOp(reply, usbip::kRepImport, conn_ >= 0 ? usbip::kStatusBusy : usbip::kStatusNoDevice);
        WriteAll(fd, reply);
        ::close(fd);
        return;
      }
      usbip::PutOp(reply, usbip::kRepImport, usbip::kStatusOk);
      usbip::PutExported(reply, exported_, false);
      if (!WriteAll(fd, reply)) {
        ::close(fd);
        return;
      }
      // A new import starts with no pending IN transfers and a fresh idle timer.
      conn_ = fd;
      pendingIn_.clear();
      lastRequestMs_ = SteadyMs();
      ++imports_;
      return;
    }
    ::close(fd);
  }

  // shutdown before close makes the client see the end of the stream at once. Pending IN transfers
  // end with the connection.
  void CloseConn() {
    if (conn_ < 0) return;
    ::shutdown(conn_, SHUT_RDWR);
    ::close(conn_);
    conn_ = -1;
    pendingIn_.clear();
  }

  // The recorded device leaves: the connection ends and it is away a while.
  void Restart(const Transfer& at) {
    // The place reported is the completion packet, or the submission packet when the transfer
    // never completed.
    Line(Format("replay: the device restarts (packet %zu, %s)", at.completePacket ? at.completePacket : at.submitPacket,
                at.stage.c_str()));
    CloseConn();
    // The deadline is set after the connection closes, so a reconnect during the restart time is
    // refused.
    awayUntilMs_ = SteadyMs() + options_.restartMs;
  }

  // Sends a RET_SUBMIT header followed by at most actual bytes of in, cut at in's length. OUT
  // answers pass no data, so actual then only fills the length field. A failed write drops the
  // connection.
  void Answer(std::uint32_t seqnum, std::int32_t status, std::uint32_t actual, const Bytes& in) {
    Bytes reply;
    usbip::PutRetSubmit(reply, seqnum, status, actual);
    reply.insert(reply.end(), in.begin(), in.begin() + std::ptrdiff_t(std::min<std::size_t>(actual, in.size())));
    if (!WriteAll(conn_, reply)) CloseConn();
  }

  // Plays what the device does on its own, as far as the recording allows.
  void Advance() {
    // Plays what the device does without an updater request: it skips played transfers, follows
    // restarts and cancellations, and fills pending bulk IN. It stops at the first transfer that
    // needs an updater request.
    while (cursor_ < transfers_.size() && !outcome_) {
      Transfer& t = transfers_[cursor_];
      if (t.played) {
        ++cursor_;
        continue;
      }
      if (!t.complete) {
        // The capture was cut off here: an updater waiting for this answer
        // waits in vain.
        const bool waiting = t.xfer == kXferBulk && (t.ep & 0x80) && conn_ >= 0 &&
                             std::any_of(pendingIn_.begin(), pendingIn_.end(),
                                         [&](const Pending& p) { return p.ep == (t.ep & 0x0F); });
        // An updater already waiting on that endpoint ends the replay. Otherwise the replay waits,
        // and the idle time or a later request ends it.
        if (waiting) {
          NoAnswer(Format("bulk IN 0x%02X, waiting for the device", t.ep), cursor_);
          CloseConn();
        }
        return;
      }
      // The cursor does not move here; the next pass takes the same transfer again under its new
      // device number.
      if (t.devnum != devnum_) {
        // The recorded device came back as a new one.
        if (conn_ >= 0) Restart(t);
        devnum_ = t.devnum;
        continue;
      }
      // A transfer the recorded device left on ends the connection, and the device stays away for
      // the restart time.
      if (Gone(t.status)) {
        if (conn_ >= 0) Restart(t);
        t.played = true;
        continue;
      }
      if (Cancelled(t.status)) {  // the updater's own cancellation
        t.played = true;
        continue;
      }
      // A recorded bulk IN is answered only when the updater has an IN transfer pending on that
      // endpoint, and the oldest one takes it. Pending.ep holds the endpoint number without the
      // direction bit, hence the mask.
      if (t.xfer == kXferBulk && (t.ep & 0x80)) {
        auto it = std::find_if(pendingIn_.begin(), pendingIn_.end(),
                               [&](const Pending& p) { return p.ep == (t.ep & 0x0F); });
        if (it == pendingIn_.end() || conn_ < 0) return;
        const Pending p = *it;
        pendingIn_.erase(it);
        // The answer is bounded by the updater's buffer: 600 recorded bytes for a 512-byte buffer
        // sends 512, and the transfer still counts as played.
        const std::uint32_t actual = std::min<std::uint32_t>(std::uint32_t(t.in.size()), p.length);
        Answer(p.seqnum, t.status, actual, t.in);
        t.played = true;
        continue;
      }
      // Bulk OUT and control transfers wait for the updater's matching request in TakeUrb.
      return;  // the updater's request comes next
    }
  }

  // Ends the replay at a request the recording has no answer for.
  void NoAnswer(const std::string& what, std::size_t from) {
    std::string where;
    const Transfer* cut = nullptr;
    // The first incomplete transfer from `from` on marks the cut. Without one the capture simply
    // ends at its last packet.
    for (std::size_t i = from; i < transfers_.size(); ++i)
      if (!transfers_[i].complete) {
        cut = &transfers_[i];
        break;
      }
    if (cut) {
      where = Format("the capture is cut off at packet %zu (%s)", cut->submitPacket, cut->stage.c_str());
    } else {
      const Transfer& last = transfers_.back();
      where = Format("the capture ends at packet %zu (%s)", packets_, last.stage.c_str());
    }
    if (!cutNote_.empty()) where += "; " + cutNote_;
    Line(Format("replay: %s: request %zu of the updater (%s) has no recorded answer; the session ends here",
                where.c_str(), requests_, what.c_str()));
    outcome_ = ReplayOutcome::CaptureEnded;
  }

  void Diverge(std::size_t index, const Transfer& t, const Bytes& expected, const Bytes& received,
               const std::string& what) {
    std::size_t at = 0;
    while (at < expected.size() && at < received.size() && expected[at] == received[at]) ++at;
    // Shows 16 bytes on each side of the difference: a difference at byte 40 shows [24..56), and
    // one at byte 5 shows [0..21).
    const std::size_t from = at >= 16 ? at - 16 : 0;
    const std::size_t to = at + 16;
    Line(Format("replay: divergence at transfer %zu of %zu (capture packets %zu and %zu), %s: request %zu of the "
                "updater, %s",
                index + 1, transfers_.size(), t.submitPacket, t.completePacket, t.stage.c_str(), requests_,
                what.c_str()));
    Line(Format("replay:   expected %zu bytes, received %zu; the first difference is at byte %zu", expected.size(),
                received.size(), at));
    // Each shown range ends at that buffer's own size.
    Line(Format("replay:   expected [%zu..%zu): %s", from, std::min(to, expected.size()),
                Hex(expected, from, to).c_str()));
    Line(Format("replay:   received [%zu..%zu): %s", from, std::min(to, received.size()),
                Hex(received, from, to).c_str()));
    outcome_ = ReplayOutcome::Diverged;
  }

  // Reads one USB/IP command and either answers it, queues it or matches it against the recording.
  void TakeUrb() {
    std::uint8_t header[usbip::kUrbHeader];
    // A read that fails or times out after poll reported activity means the client let the device
    // go. Advance then moves past what needs no connection, such as a change of device number.
    if (!ReadAll(conn_, header, sizeof header, 5000)) {
      CloseConn();  // the updater let the device go
      Advance();
      return;
    }
    const usbip::Urb u = usbip::ReadUrb(header);
    Bytes out;
    // For a submit, word[1] is the buffer length, and OUT data follows the header only when it is
    // positive.
    if (u.command == usbip::kCmdSubmit && u.direction == usbip::kDirOut && std::int32_t(u.word[1]) > 0) {
      out.resize(u.word[1]);
      if (!ReadAll(conn_, out.data(), out.size(), 5000)) {
        CloseConn();
        return;
      }
    }
    // Any whole command restarts the idle time.
    lastRequestMs_ = SteadyMs();
    // An unlink of a pending IN removes it and returns -ECONNRESET. Status 0 means the target was
    // not pending, for example because it was already answered.
    if (u.command == usbip::kCmdUnlink) {
      auto it = std::find_if(pendingIn_.begin(), pendingIn_.end(),
                             [&](const Pending& p) { return p.seqnum == u.word[0]; });
      std::int32_t status = 0;
      if (it != pendingIn_.end()) {
        pendingIn_.erase(it);
        status = usbip::kEconnreset;
      }
      Bytes reply;
      usbip::PutRetUnlink(reply, u.seqnum, status);
      if (!WriteAll(conn_, reply)) CloseConn();
      return;
    }
    // Commands other than submit and unlink are ignored.
    if (u.command != usbip::kCmdSubmit) return;
    const bool in = u.direction == usbip::kDirIn;
    // Descriptor requests are answered from the kept answers at any time and use no recorded
    // transfer. The answer is cut to wLength (9 bytes asked of a 32-byte configuration gives 9),
    // and an unknown key stalls.
    if (u.ep == 0 && IsDescriptorRequest(u.setup)) {
      const auto it = descriptors_.find(DescriptorKey(u.setup));
      const std::uint32_t wLength = std::uint32_t(u.setup[6] | u.setup[7] << 8);
      if (it == descriptors_.end()) {
        Answer(u.seqnum, usbip::kEpipe, 0, {});
      } else {
        Answer(u.seqnum, 0, std::min<std::uint32_t>(wLength, std::uint32_t(it->second.size())), it->second);
      }
      return;
    }
    // An IN on a non-control endpoint waits in pendingIn_ until Advance reaches a recorded IN
    // completion for it.
    if (in && u.ep != 0) {
      pendingIn_.push_back({u.seqnum, u.ep, u.word[1]});
      Advance();
      return;
    }
    // A bulk OUT or control request: the next recorded one of its kind.
    ++requests_;
    // Control requests use 0x80 or 0x00 for their direction. Bulk OUT uses the bare endpoint
    // number, which equals the recorded OUT endpoint because its bit 7 is clear.
    const std::uint8_t ep = u.ep == 0 ? std::uint8_t(in ? 0x80 : 0x00) : std::uint8_t(u.ep & 0x0F);
    const std::uint8_t xfer = u.ep == 0 ? kXferControl : kXferBulk;
    const std::string what =
        u.ep == 0 ? Format("control %s request %02X %02X %02X %02X %02X %02X %02X %02X", in ? "IN" : "OUT",
                           u.setup[0], u.setup[1], u.setup[2], u.setup[3], u.setup[4], u.setup[5], u.setup[6],
                           u.setup[7])
                  : Format("bulk OUT 0x%02X, %zu bytes", ep, out.size());
    // Bytes are counted before the comparison, so a diverging request's bytes count too.
    if (xfer == kXferBulk) {
      bulkOutBytes_ += out.size();
      if (IsUploadHeader(out)) {
        ++uploads_;
        Line(Format("replay: upload %zu: command 0x%08X, %d bytes, checksum 0x%08X", uploads_,
                    wire::Get32(out.data() + offset::kHeaderCommand), wire::GetI32(out.data() + offset::kHeaderSize),
                    wire::Get32(out.data() + offset::kHeaderChecksum)));
      }
    }
    // Requests of another kind (a control request beside bulk data) may
    // come in another order than recorded: they travel on other threads.
    std::size_t j = cursor_;
    // Records the first unplayed control or bulk OUT of another kind passed on the way; recorded
    // bulk IN transfers are the device's own and do not count.
    std::size_t other = transfers_.size();  // the first recorded request of another kind
    // Finds the first unplayed transfer of the same kind: any control request for a control
    // request, the same endpoint for bulk. The search stops at a cut or a device change, since no
    // request matches past a restart or past the end of the recording.
    for (; j < transfers_.size(); ++j) {
      const Transfer& t = transfers_[j];
      if (!t.complete || t.devnum != devnum_) {
        j = transfers_.size();
        break;
      }
      if (t.played) continue;
      if (t.xfer == xfer && (xfer == kXferControl || t.ep == ep)) break;
      if ((t.xfer == kXferControl || !(t.ep & 0x80)) && other == transfers_.size()) other = j;
    }
    // With no match, the request diverges from the first other-kind request if there is one;
    // otherwise the recording has no answer for it.
    if (j >= transfers_.size()) {
      if (other < transfers_.size()) {
        const Transfer& t = transfers_[other];
        // The expected bytes are the setup packet plus data for a control request, and the data
        // alone for bulk.
        Bytes expected(t.setup.begin(), t.setup.end());
        if (t.xfer == kXferBulk) expected.clear();
        expected.insert(expected.end(), t.out.begin(), t.out.end());
        Bytes received;
        if (u.ep == 0) received.assign(u.setup.begin(), u.setup.end());
        received.insert(received.end(), out.begin(), out.end());
        Diverge(other, t, expected, received, what + ", where the capture has " + What(t));
      } else {
        NoAnswer(what, cursor_);
      }
      CloseConn();
      return;
    }
    Transfer& t = transfers_[j];
    Bytes expected = t.out;
    Bytes received = out;
    // For a partial recording, say 65536 bytes asked and 32 captured, a request of exactly 65536
    // bytes is cut to 32 before the comparison; any other length diverges.
    if (xfer == kXferBulk) {
      // A long transfer was recorded with its first bytes only; its length is whole.
      if (t.asked > expected.size() && received.size() == t.asked) received.resize(expected.size());
      // The time an upload header was made differs from run to run.
      if (IsUploadHeader(expected) && IsUploadHeader(received)) {
        std::copy_n(expected.begin() + offset::kHeaderTimestamp, 8, received.begin() + offset::kHeaderTimestamp);
      }
    }
    // Control requests are compared with their setup packets in front, so a different wValue or
    // wLength diverges too.
    if (xfer == kXferControl) {
      expected.insert(expected.begin(), t.setup.begin(), t.setup.end());
      received.insert(received.begin(), u.setup.begin(), u.setup.end());
    }
    if (expected != received) {
      Diverge(j, t, expected, received, what);
      CloseConn();
      return;
    }
    // The transfer is marked played before it is answered. A transfer the device left on gets no
    // answer, because Restart closes the connection.
    t.played = true;
    if (Gone(t.status)) {  // the recorded device left on this request
      Restart(t);
      Advance();
      return;
    }
    // Control IN gets the recorded data, cut to the updater's buffer. Bulk OUT and control OUT get
    // the recorded moved length, cut to the bytes received, and no data.
    if (xfer == kXferControl && in) {
      Answer(u.seqnum, t.status, std::min<std::uint32_t>(std::uint32_t(t.in.size()), u.word[1]), t.in);
    } else {
      Answer(u.seqnum, t.status, std::min<std::uint32_t>(t.moved, std::uint32_t(out.size())), {});
    }
    // After the answer, Advance plays what the device recorded next, such as a bulk IN reply.
    Advance();
  }

  // A bulk IN submit waiting for recorded data: ep is the endpoint number without the direction
  // bit, and length is the updater's buffer.
  struct Pending {
    std::uint32_t seqnum;
    std::uint32_t ep;
    std::uint32_t length;
  };

  // Play order, with descriptor requests removed.
  std::vector<Transfer> transfers_;
  std::map<std::uint32_t, Bytes> descriptors_;  // wValue << 16 | wIndex -> the longest answer
  usbip::Exported exported_;
  std::string cutNote_;
  std::size_t packets_ = 0;
  // Every transfer before the cursor is played; transfers after it may be played already by an
  // out-of-order match.
  std::size_t cursor_ = 0;
  std::uint8_t devnum_ = 0;
  // Bulk OUT and control requests, numbered for reports; descriptor reads and bulk IN are not
  // counted.
  std::size_t requests_ = 0;
  std::size_t imports_ = 0;
  std::size_t uploads_ = 0;
  std::uint64_t bulkOutBytes_ = 0;
  // In arrival order, so the oldest pending IN on an endpoint is filled first.
  std::deque<Pending> pendingIn_;
  ReplayOptions options_;
  std::function<void(const std::string&)> print_;
  // Empty while the replay runs; Run returns once a value is set.
  std::optional<ReplayOutcome> outcome_;
  int listenFd_ = -1;
  int conn_ = -1;
  std::uint16_t port_ = 0;
  // 0 means the device is never away before the first restart.
  std::int64_t awayUntilMs_ = 0;
  std::int64_t lastRequestMs_ = 0;
};

// Each public method forwards to Impl, which holds all the state.
Replay::Replay() : impl_(std::make_unique<Impl>()) {}
Replay::~Replay() = default;
bool Replay::Load(const std::string& file, std::string* error) { return impl_->Load(file, error); }
std::string Replay::Description() const { return impl_->Description(); }
bool Replay::Start(std::uint16_t port, std::string* error) { return impl_->Start(port, error); }
std::uint16_t Replay::Port() const { return impl_->Port(); }
ReplayOutcome Replay::Run(const ReplayOptions& options, const volatile std::sig_atomic_t* stop,
                          const std::function<void(const std::string&)>& print) {
  return impl_->Run(options, stop, print);
}

}  // namespace nimbrel::sim
