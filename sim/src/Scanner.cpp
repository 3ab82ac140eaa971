/*
 * Simulates a scanner core on a byte link, recording each request as an Event and answering it
 * through the attached LinkOutput. Feed cuts the incoming stream into frames of kFrameSize bytes
 * and HandleFrame dispatches them by magic and command. An announcement with a positive transfer
 * length switches Feed into upload mode, where TakeUploadBytes takes raw bytes until FinishUpload
 * checks and stores the Upload. All state is guarded by mutex_. Record queues events for the
 * observer, and Notify delivers them after the lock is released. Options inject faults such as
 * silence, bad magic words and drops at chosen points.
 */
#include "nimbrel_sim/Scanner.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Wire.h"

namespace nimbrel::sim {

using wire::Get32;
using wire::GetI32;
using wire::Put32;

namespace {

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Output longer than 255 characters is cut off, since vsnprintf writes into a 256-byte buffer.
std::string Format(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// An incomplete upload reports only how far it got. A complete one is either "ok" or a
// comma-separated list of every check that failed, for example "bad checksum, padding not zero".
std::string Verdict(const Upload& u) {
  if (!u.complete) return Format("cut off after %" PRIu64 " of %d bytes", u.received, u.transferLength);
  if (u.Ok()) return "ok";
  std::string s;
  auto add = [&s](bool ok, const char* what) {
    if (ok) return;
    if (!s.empty()) s += ", ";
    s += what;
  };
  add(u.announcementOk, "announcement param/value not 0");
  add(u.headerMagicOk, "bad header magic");
  add(u.headerCommandOk, "header command differs");
  add(u.sizeOk, "size does not match length");
  add(u.checksumOk, "bad checksum");
  add(u.paddingZero, "padding not zero");
  return s;
}

}  // namespace

// Returns "?" for a value outside the listed enumerators, such as one made by a cast.
const char* ToString(EventKind kind) {
  switch (kind) {
    case EventKind::LinkUp: return "link-up";
    case EventKind::LinkDown: return "link-down";
    case EventKind::LinkDropped: return "link-dropped";
    case EventKind::Wake: return "wake";
    case EventKind::Datagram: return "datagram";
    case EventKind::SessionStart: return "session-start";
    case EventKind::ConnectRequest: return "connect-request";
    case EventKind::SystemInfoRequest: return "system-info-request";
    case EventKind::UploadStart: return "upload-start";
    case EventKind::UploadEnd: return "upload-end";
    case EventKind::KeepAlive: return "keep-alive";
    case EventKind::EndSession: return "end-session";
    case EventKind::EthernetEndSession: return "ethernet-end-session";
    case EventKind::RegisterWrite: return "register-write";
    case EventKind::Unknown: return "unknown";
  }
  return "?";
}

// Skips the first kFrameSize bytes (the header) and returns the next headerSize bytes. A negative
// headerSize counts as 0, and the result is cut to what was stored. For example, headerSize 100
// with only 60 stored bytes after the header gives 60 bytes. Data with no more than a header gives
// an empty span.
std::span<const std::uint8_t> Upload::Payload() const {
  if (!data || data->size() <= kFrameSize) return {};
  const std::size_t size = headerSize > 0 ? std::size_t(headerSize) : 0;
  return {data->data() + kFrameSize, std::min(size, data->size() - kFrameSize)};
}

// Bookkeeping for the upload being streamed. index is the position the finished Upload will take
// in uploads_. data holds the bytes kept, capped at kMaxStoredUpload. sum is the running word sum
// for the checksum. paddingZero turns false at the first non-zero byte past the declared size.
struct Scanner::UploadInProgress {
  Upload up;
  std::size_t index = 0;
  std::vector<std::uint8_t> data;
  std::uint32_t sum = 0;  // the data's words from offset 512 on
  bool headerParsed = false;
  bool paddingZero = true;
};

// The system info frame is the base of every reply, and later setters patch it in place.
Scanner::Scanner(const Frame& systemInfo) : record_(systemInfo) {}

Scanner::~Scanner() = default;

// ---- identity and options ----

Frame Scanner::SystemInfo() const {
  std::lock_guard lock(mutex_);
  return record_;
}

void Scanner::SetSystemInfo(const Frame& record) {
  std::lock_guard lock(mutex_);
  record_ = record;
}

void Scanner::SetPartNumber(std::string_view pn) {
  std::lock_guard lock(mutex_);
  // Writes the text into a field of kTextFieldSize bytes at its offset in the held record.
  wire::PutText(record_.data() + offset::kPartNumber, kTextFieldSize, pn);
}

void Scanner::SetFirmwareVersion(std::uint32_t version) { SetWord(offset::kFirmwareVersion, version); }

void Scanner::SetUnitMode(std::string_view text) {
  std::lock_guard lock(mutex_);
  wire::PutText(record_.data() + offset::kUnitMode, kTextFieldSize, text);
}

void Scanner::SetTsCode(std::int32_t tsCode) { SetWord(offset::kTsCode, std::uint32_t(tsCode)); }
void Scanner::SetProductionDay(std::int32_t day) { SetWord(offset::kProductionDay, std::uint32_t(day)); }

// An offset whose four bytes would run past the frame is ignored without any change.
void Scanner::SetWord(std::size_t at, std::uint32_t word) {
  if (at > kFrameSize - 4) return;
  std::lock_guard lock(mutex_);
  Put32(record_.data() + at, word);
}

Options Scanner::GetOptions() const {
  std::lock_guard lock(mutex_);
  return options_;
}

void Scanner::SetOptions(const Options& options) {
  std::lock_guard lock(mutex_);
  options_ = options;
}

// change runs with mutex_ held, so it must not call back into the scanner. The edit is atomic with
// respect to frame handling.
void Scanner::Configure(const std::function<void(Options&)>& change) {
  std::lock_guard lock(mutex_);
  change(options_);
}

// Events recorded before an observer is set are never delivered to it, because Record queues only
// while one is set.
void Scanner::SetObserver(std::function<void(const Event&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

// ---- link side ----

void Scanner::LinkUp(LinkOutput& output) {
  {
    std::lock_guard lock(mutex_);
    if (link_ && upload_) FinishUpload(false);
    link_ = &output;
    dropped_ = false;
    rxFill_ = 0;
    repliesUntilDrop_ = 0;
    ++links_;
    Event e;
    e.kind = EventKind::LinkUp;
    e.text = "link up";
    Record(std::move(e));
  }
  Notify();
}

// Does nothing with no link. When the link was already dropped, the LinkDropped event stands and
// no LinkDown is recorded.
void Scanner::LinkDown() {
  {
    std::lock_guard lock(mutex_);
    if (!link_) return;
    if (upload_) FinishUpload(false);
    if (!dropped_) {
      Event e;
      e.kind = EventKind::LinkDown;
      e.text = "link down";
      Record(std::move(e));
    }
    link_ = nullptr;
    rxFill_ = 0;
  }
  Notify();
}

// While an upload is open, raw bytes go to TakeUploadBytes; otherwise they fill rx_ until a whole
// frame can be handled. A frame may start an upload, so the rest of the same chunk then counts as
// upload data. Once the link drops, the remaining bytes are discarded. TakeUploadBytes returns 0
// only after dropping, so the loop always ends. generation_ is bumped even when no event was
// recorded, which wakes WaitFor.
void Scanner::Feed(std::span<const std::uint8_t> bytes) {
  {
    std::lock_guard lock(mutex_);
    while (!bytes.empty() && !dropped_) {
      if (upload_) {
        bytes = bytes.subspan(TakeUploadBytes(bytes));
        continue;
      }
      const std::size_t n = std::min(kFrameSize - rxFill_, bytes.size());
      std::memcpy(rx_.data() + rxFill_, bytes.data(), n);
      rxFill_ += n;
      bytes = bytes.subspan(n);
      if (rxFill_ == kFrameSize) {
        rxFill_ = 0;
        HandleFrame(rx_);
      }
    }
    ++generation_;
  }
  changed_.notify_all();
  Notify();
}

// The datagram is copied into a zero-filled frame, cut to kFrameSize. The event's size keeps the
// full datagram length. It counts as a wake only with at least 4 bytes and the kRsS magic.
void Scanner::Datagram(std::span<const std::uint8_t> bytes) {
  {
    std::lock_guard lock(mutex_);
    Frame f{};
    std::memcpy(f.data(), bytes.data(), std::min(bytes.size(), kFrameSize));
    Event e = FrameEvent(EventKind::Datagram, f);
    e.size = bytes.size();
    if (bytes.size() >= 4 && e.magic == magic::kRsS) {
      e.kind = EventKind::Wake;
      e.text = Format("wake param=%d value=%d size=%zu", e.param, e.value, e.size);
    } else {
      e.text = Format("datagram magic=0x%08X size=%zu", e.magic, e.size);
    }
    Record(std::move(e));
  }
  Notify();
}

// For kSoF frames the order of tests matters. A positive length starts an upload whatever the
// command. Otherwise value 0 makes a connect request even if the command is kSystemInfo. Only then
// is the command looked at. Every other magic is only recorded and never answered.
void Scanner::HandleFrame(const Frame& f) {
  const std::uint32_t m = Get32(f.data() + offset::kMagic);
  const std::int32_t param = GetI32(f.data() + offset::kParam);
  const std::int32_t value = GetI32(f.data() + offset::kValue);
  const std::int32_t cmd = GetI32(f.data() + offset::kCommand);
  const std::int32_t length = GetI32(f.data() + offset::kTransferLength);

  if (m == magic::kSoF) {
    if (length > 0) {
      StartUpload(f);
    } else if (value == 0) {
      // The connect request is written over whatever the updater's frame
      // buffer held, so only magic, value and transferLength identify it.
      Event e = FrameEvent(EventKind::ConnectRequest, f);
      e.text = Format("connect request param=%d command=0x%08X", param, std::uint32_t(cmd));
      Record(std::move(e));
      AnswerConnect();
    } else if (cmd == command::kSystemInfo) {
      Event e = FrameEvent(EventKind::SystemInfoRequest, f);
      e.text = Format("system info request param=%d value=%d", param, value);
      Record(std::move(e));
      // The drop at a system info request is one-shot: the option is cleared, and the request gets
      // no reply.
      if (options_.dropAtSystemInfoRequest) {
        options_.dropAtSystemInfoRequest = false;
        DropLocked();
        return;
      }
      AnswerSystemInfo();
    } else if (cmd == command::kKeepAlive) {
      Event e = FrameEvent(EventKind::KeepAlive, f);
      e.text = Format("keep-alive param=%d value=%d", param, value);
      Record(std::move(e));
    } else if (cmd == command::kEndSession) {
      Event e = FrameEvent(EventKind::EndSession, f);
      e.text = Format("end of session param=%d value=%d", param, value);
      Record(std::move(e));
    } else {
      Event e = FrameEvent(EventKind::Unknown, f);
      e.text = Format("unknown request param=%d value=%d command=0x%08X", param, value, std::uint32_t(cmd));
      Record(std::move(e));
    }
    return;
  }
  Event e;
  switch (m) {
    case magic::kSwS:
      e = FrameEvent(EventKind::SessionStart, f);
      e.text = "session start";
      break;
    case magic::kSoS:
      e = FrameEvent(EventKind::EthernetEndSession, f);
      e.text = "end of session (ethernet)";
      break;
    case magic::kSeT:
      e = FrameEvent(EventKind::RegisterWrite, f);
      e.text = Format("register write 0x%X := %d", std::uint32_t(param), value);
      break;
    default:
      e = FrameEvent(EventKind::Unknown, f);
      e.text = Format("unknown frame magic=0x%08X param=%d value=%d command=0x%08X length=%d", m, param, value,
                      std::uint32_t(cmd), length);
      break;
  }
  Record(std::move(e));
}

// ---- answers ----

Frame Scanner::ReplyFrame(std::int32_t cmd) const {
  // Builds a copy of the held record with the magic, command and transfer length overwritten. For
  // example, cmd 0 gives the greeting.
  Frame r = record_;
  Put32(r.data() + offset::kMagic, options_.replyMagic);
  Put32(r.data() + offset::kCommand, std::uint32_t(cmd));
  Put32(r.data() + offset::kTransferLength, 0);
  return r;
}

// silent sends nothing and leaves lastGreeting_ unchanged. Frames with a bad magic go out first,
// badMagicFrames times. They can replace the greeting, or the greeting can be replaced by a system
// info transfer. lastGreeting_ is set only when the plain greeting is sent, even if the link has
// since dropped.
void Scanner::AnswerConnect() {
  if (options_.silent) return;
  const Frame greeting = ReplyFrame(0);
  for (int i = 0; i < options_.badMagicFrames; ++i) {
    Frame bad = greeting;
    Put32(bad.data() + offset::kMagic, options_.badMagicWord);
    SendLocked({bad.begin(), bad.end()});
  }
  if (options_.badMagicInsteadOfGreeting) return;
  if (options_.announceBeforeGreeting) {
    const Frame record = ReplyFrame(command::kSystemInfo);
    SendTransferLocked(command::kSystemInfo, {record.begin(), record.end()});
    return;
  }
  SendLocked({greeting.begin(), greeting.end()});
  lastGreeting_ = greeting;
}

void Scanner::AnswerSystemInfo() {
  if (options_.silent) return;
  if (options_.imageBeforeReply > 0) {
    // The image bytes count 0 to 255 and repeat.
    std::vector<std::uint8_t> image(std::size_t(options_.imageBeforeReply));
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = std::uint8_t(i);
    SendTransferLocked(command::kImage, std::move(image));
  }
  const Frame reply = ReplyFrame(command::kSystemInfo);
  if (options_.systemInfoAsTransfer)
    SendTransferLocked(command::kSystemInfo, {reply.begin(), reply.end()});
  else
    SendLocked({reply.begin(), reply.end()});
  // FinishUpload arms this countdown. With repliesBeforeDrop 2, the second reply after the upload
  // goes out and then the link drops. A silent scanner returns early and never advances it.
  if (repliesUntilDrop_ > 0 && --repliesUntilDrop_ == 0) DropLocked();
}

void Scanner::SendLocked(std::vector<std::uint8_t> bytes) {
  // Empty buffers are never passed on. Without a usable link, bytes are discarded.
  if (link_ && !dropped_ && !bytes.empty()) link_->Send(std::move(bytes));
}

// The announcement is a zeroed frame carrying only magic, command and length, followed by the
// data. Empty data sends the announcement alone, because SendLocked skips empty buffers.
void Scanner::SendTransferLocked(std::int32_t cmd, std::vector<std::uint8_t> data) {
  Frame announce{};
  Put32(announce.data() + offset::kMagic, options_.replyMagic);
  Put32(announce.data() + offset::kCommand, std::uint32_t(cmd));
  Put32(announce.data() + offset::kTransferLength, std::uint32_t(data.size()));
  SendLocked({announce.begin(), announce.end()});
  SendLocked(std::move(data));
}

// true means the bytes were handed to the link's Send, not that they arrived. Empty bytes also
// return true.
bool Scanner::SendRaw(std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (!link_ || dropped_) return false;
  SendLocked(std::move(bytes));
  return true;
}

bool Scanner::SendTransfer(std::int32_t cmd, std::vector<std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  if (!link_ || dropped_) return false;
  SendTransferLocked(cmd, std::move(data));
  return true;
}

bool Scanner::SendImageTransfer(std::size_t length) {
  std::vector<std::uint8_t> image(length);
  for (std::size_t i = 0; i < length; ++i) image[i] = std::uint8_t(i);
  return SendTransfer(command::kImage, std::move(image));
}

// Returns false when there is no live link to drop.
bool Scanner::DropLink() {
  {
    std::lock_guard lock(mutex_);
    if (!link_ || dropped_) return false;
    DropLocked();
  }
  Notify();
  return true;
}

// Idempotent. An open upload is first closed as incomplete. link_ stays set so that a later
// LinkDown can clear it.
void Scanner::DropLocked() {
  if (dropped_) return;
  if (upload_) FinishUpload(false);
  dropped_ = true;
  Event e;
  e.kind = EventKind::LinkDropped;
  e.text = "link dropped";
  Record(std::move(e));
  if (link_) link_->Drop();
}

// ---- uploads ----

void Scanner::StartUpload(const Frame& f) {
  // The caller guarantees a positive transferLength, so the size_t cast in the reserve below
  // cannot wrap.
  upload_ = std::make_unique<UploadInProgress>();
  UploadInProgress& u = *upload_;
  u.index = uploads_.size();
  u.up.announcement = f;
  u.up.param = GetI32(f.data() + offset::kParam);
  u.up.value = GetI32(f.data() + offset::kValue);
  u.up.command = GetI32(f.data() + offset::kCommand);
  u.up.transferLength = GetI32(f.data() + offset::kTransferLength);
  u.up.announcementOk = u.up.param == 0 && u.up.value == 0;
  u.data.reserve(std::min<std::size_t>(std::size_t(u.up.transferLength), kMaxStoredUpload));

  Event e = FrameEvent(EventKind::UploadStart, f);
  e.upload = u.index;
  e.text = Format("upload start command=0x%08X length=%d param=%d value=%d", std::uint32_t(u.up.command),
                  u.up.transferLength, u.up.param, u.up.value);
  Record(std::move(e));

  // A dropUploadAfter of 0 drops right at the announcement and is one-shot (reset to -1).
  if (options_.dropUploadAfter == 0) {
    options_.dropUploadAfter = -1;
    DropLocked();
  }
}

// Returns the bytes consumed; 0 only after dropping. A dropUploadAfter of -1 casts to a huge
// unsigned value, so it is never below total and means no drop. A value at or past the end is
// ignored too. For example, with total 1000, dropUploadAfter 300 and a 500-byte chunk, n is 300,
// received reaches 300 and the link drops; Feed then stops because dropped_ is set.
std::size_t Scanner::TakeUploadBytes(std::span<const std::uint8_t> bytes) {
  UploadInProgress& u = *upload_;
  const std::uint64_t total = std::uint64_t(u.up.transferLength);
  std::uint64_t want = total - u.up.received;
  const std::int64_t dropAt = std::uint64_t(options_.dropUploadAfter) < total ? options_.dropUploadAfter : -1;
  if (dropAt >= 0) {
    if (std::uint64_t(dropAt) <= u.up.received) {  // set while this upload was already further on
      options_.dropUploadAfter = -1;
      DropLocked();
      return 0;
    }
    want = std::min(want, std::uint64_t(dropAt) - u.up.received);
  }
  const std::size_t n = std::size_t(std::min<std::uint64_t>(want, bytes.size()));

  std::uint64_t pos = u.up.received;
  std::size_t i = 0;
  // The first kFrameSize bytes of the stream form the header, and headerSize is read once it is
  // full.
  for (; i < n && pos < kFrameSize; ++i, ++pos) u.up.header[pos] = bytes[i];
  if (!u.headerParsed && pos >= kFrameSize) {
    u.headerParsed = true;
    u.up.headerSize = GetI32(u.up.header.data() + offset::kHeaderSize);
  }
  // Every byte is summed into its word's place: the same as adding whole
  // 32-bit words, without caring where the chunks of the stream end.
  const std::uint64_t wordEnd = total / 4 * 4;
  // When the header is still incomplete this loop has nothing left to take, so padStart is only
  // used after headerSize is known.
  const std::uint64_t padStart = kFrameSize + std::uint64_t(std::max(u.up.headerSize, 0));
  for (; i < n; ++i, ++pos) {
    const std::uint8_t b = bytes[i];
    // A byte at pos goes into bits (pos & 3) * 8. For example, pos kFrameSize+5 is shifted by 8,
    // as in a little-endian word. Bytes past the last whole word of the transfer are not summed.
    if (pos < wordEnd) u.sum += std::uint32_t(b) << ((pos & 3) * 8);
    if (pos >= padStart && b != 0) u.paddingZero = false;
  }
  // Stored bytes, header included, stop at kMaxStoredUpload in total. Counting and checking still
  // cover the whole stream.
  const std::size_t keep = std::min(n, kMaxStoredUpload - std::min(kMaxStoredUpload, u.data.size()));
  u.data.insert(u.data.end(), bytes.begin(), bytes.begin() + std::ptrdiff_t(keep));
  u.up.received += n;

  // Completion resets upload_, so Feed goes back to assembling frames with the following bytes.
  if (u.up.received == total) {
    FinishUpload(true);
  } else if (dropAt >= 0 && u.up.received == std::uint64_t(dropAt)) {
    options_.dropUploadAfter = -1;
    DropLocked();
  }
  return n;
}

void Scanner::FinishUpload(bool complete) {
  // upload_ is moved out first, so the scanner counts as idle while events are recorded and a drop
  // is taken.
  std::unique_ptr<UploadInProgress> taken = std::move(upload_);
  UploadInProgress& u = *taken;
  Upload& up = u.up;
  const std::uint8_t* h = up.header.data();
  up.complete = complete;
  up.headerMagic = Get32(h + offset::kHeaderMagic);
  up.headerCommand = GetI32(h + offset::kHeaderCommand);
  up.headerSize = GetI32(h + offset::kHeaderSize);
  up.headerChecksum = Get32(h + offset::kHeaderChecksum);
  up.timestamp = wire::GetDouble(h + offset::kHeaderTimestamp);
  // The sum wraps modulo 2^32: header magic, header command and header size words, plus every data
  // word after the header.
  up.computedChecksum = up.headerMagic + Get32(h + offset::kHeaderCommand) + Get32(h + offset::kHeaderSize) + u.sum;
  up.headerMagicOk = up.headerMagic == magic::kCDb;
  up.headerCommandOk = up.headerCommand == up.command;
  up.sizeOk = up.headerSize >= 0 && wire::PaddedLength(up.headerSize) == up.transferLength;
  up.checksumOk = up.headerChecksum == up.computedChecksum;
  up.paddingZero = u.paddingZero;
  up.data = std::make_shared<const std::vector<std::uint8_t>>(std::move(u.data));

  // Incomplete uploads are stored as well. They stop below, before they can change the record or
  // arm a drop.
  uploads_.push_back(up);
  Event e = FrameEvent(EventKind::UploadEnd, up.announcement);
  e.upload = u.index;
  e.text = Format("upload end command=0x%08X size=%d checksum=0x%08X (sum 0x%08X): ", std::uint32_t(up.command),
                  up.headerSize, up.headerChecksum, up.computedChecksum) +
           Verdict(up);
  Record(std::move(e));

  if (!complete) return;
  // An accepted system info upload replaces the held record with its payload, up to one frame, so
  // later replies carry it.
  if (options_.applySystemInfoUploads && up.command == command::kSystemInfo && up.Ok()) {
    const auto payload = up.Payload();
    std::memcpy(record_.data(), payload.data(), std::min(payload.size(), kFrameSize));
  }
  const auto& codes = options_.dropAfterUploadCommands;
  // An empty code list matches every upload command. repliesBeforeDrop defers the drop until that
  // many system info replies have been sent.
  if (options_.dropAfterUpload && (codes.empty() || std::find(codes.begin(), codes.end(), up.command) != codes.end())) {
    if (options_.repliesBeforeDrop > 0)
      repliesUntilDrop_ = options_.repliesBeforeDrop;
    else
      DropLocked();
  }
}

// ---- records ----

Event Scanner::FrameEvent(EventKind kind, const Frame& f) const {
  // size defaults to one frame; Datagram overrides it.
  Event e;
  e.kind = kind;
  e.frame = f;
  e.size = kFrameSize;
  e.magic = Get32(f.data() + offset::kMagic);
  e.param = GetI32(f.data() + offset::kParam);
  e.value = GetI32(f.data() + offset::kValue);
  e.command = GetI32(f.data() + offset::kCommand);
  e.transferLength = GetI32(f.data() + offset::kTransferLength);
  return e;
}

// Must be called with mutex_ held. Events are copied into toNotify_ only while an observer is set,
// and the condition variable wakes WaitFor.
void Scanner::Record(Event event) {
  if (observer_) toNotify_.push_back(event);
  events_.push_back(std::move(event));
  ++generation_;
  changed_.notify_all();
}

void Scanner::Notify() {
  // notifyMutex_ is held for the whole delivery so that batches taken by different threads reach
  // the observer in order. The observer is called without mutex_ and may use the scanner's
  // accessors.
  std::lock_guard order(notifyMutex_);
  std::vector<Event> batch;
  std::function<void(const Event&)> observer;
  {
    std::lock_guard lock(mutex_);
    batch.swap(toNotify_);
    observer = observer_;
  }
  if (!observer) return;
  for (const Event& e : batch) observer(e);
}

std::string Scanner::Summary() const {
  std::lock_guard lock(mutex_);
  std::string out = Format("uploads received: %zu\n", uploads_.size());
  out += Format("register writes received: %zu\n",
                std::size_t(std::count_if(events_.begin(), events_.end(),
                                          [](const Event& e) { return e.kind == EventKind::RegisterWrite; })));
  for (std::size_t i = 0; i < uploads_.size(); ++i) {
    const Upload& u = uploads_[i];
    out += Format("  upload %zu: command 0x%08X, %d bytes, checksum 0x%08X: ", i + 1, std::uint32_t(u.command),
                  u.headerSize, u.headerChecksum) +
           Verdict(u) + "\n";
  }
  // Reads a text field up to its first NUL, at most kTextFieldSize bytes.
  const auto text = [this](std::size_t at) {
    const char* p = reinterpret_cast<const char*>(record_.data() + at);
    return std::string(p, strnlen(p, kTextFieldSize));
  };
  out += "system info now held: part number " + text(offset::kPartNumber) +
         Format(", firmware 0x%08X", Get32(record_.data() + offset::kFirmwareVersion)) + ", unit mode \"" +
         text(offset::kUnitMode) + "\"" +
         Format(", tsCode 0x%08X, production day %d\n", Get32(record_.data() + offset::kTsCode),
                GetI32(record_.data() + offset::kProductionDay));
  // Hex dump of the held record, 16 bytes per row, each row labelled with its offset.
  for (std::size_t row = 0; row < kFrameSize; row += 16) {
    out += Format("  %03zX:", row);
    for (std::size_t i = 0; i < 16; ++i) out += Format(" %02X", record_[row + i]);
    out += "\n";
  }
  return out;
}

std::vector<Event> Scanner::Events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::size_t Scanner::EventCount() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

std::size_t Scanner::Count(EventKind kind) const {
  std::lock_guard lock(mutex_);
  return std::size_t(std::count_if(events_.begin(), events_.end(), [kind](const Event& e) { return e.kind == kind; }));
}

// The frames of every system info request, in arrival order.
std::vector<Frame> Scanner::SystemInfoRequests() const {
  std::lock_guard lock(mutex_);
  std::vector<Frame> out;
  for (const Event& e : events_)
    if (e.kind == EventKind::SystemInfoRequest) out.push_back(e.frame);
  return out;
}

std::vector<Upload> Scanner::Uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

std::vector<Upload> Scanner::UploadsFor(std::int32_t cmd) const {
  std::lock_guard lock(mutex_);
  std::vector<Upload> out;
  for (const Upload& u : uploads_)
    if (u.command == cmd) out.push_back(u);
  return out;
}

// Empty until a plain greeting has been sent, and again after ClearRecords.
std::optional<Frame> Scanner::LastGreeting() const {
  std::lock_guard lock(mutex_);
  return lastGreeting_;
}

bool Scanner::LinkIsUp() const {
  std::lock_guard lock(mutex_);
  return link_ != nullptr && !dropped_;
}

std::size_t Scanner::LinkCount() const {
  std::lock_guard lock(mutex_);
  return links_;
}

// Clears only the records. links_, the held record and the options stay. An open upload gets index
// 0 because uploads_ is now empty.
void Scanner::ClearRecords() {
  std::lock_guard lock(mutex_);
  events_.clear();
  uploads_.clear();
  lastGreeting_.reset();
  if (upload_) upload_->index = 0;
  ++generation_;
}

// generation_ is read before pred runs, so a change made between pred and the wait ends the wait
// at once. pred runs without mutex_ and may call the accessors. Returns false once the deadline
// passes with pred still false.
bool Scanner::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(mutex_);
      seen = generation_;
    }
    if (pred()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Also wake now and then: pred may look at more than the records.
    const auto until = std::min(deadline, now + std::chrono::milliseconds(10));
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, until, [&] { return generation_ != seen; });
  }
}

}  // namespace nimbrel::sim
