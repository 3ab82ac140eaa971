/*
 * Turns run events into text and keeps the sink and the run's log file. The UTC stamps each come
 * from one clock reading, and ToJsonLine puts "type" and "time" before the event's data. EventSink
 * keeps its subscriber list under a recursive mutex and holds that mutex while it delivers.
 * RunLogFile makes its file once, in its constructor, writes each event through OnEvent with a
 * flush per line, stops writing after its first failure, and prunes the folder when it starts.
 */
#include "app/RunEvents.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "platform/Files.h"
#include "platform/Text.h"

namespace nimbrel::app {

const char* ToString(RunEventType type) {
  switch (type) {
    case RunEventType::Log: return "log";
    case RunEventType::Trace: return "trace";
    case RunEventType::Stage: return "stage";
    case RunEventType::Progress: return "progress";
    case RunEventType::Box: return "box";
    case RunEventType::Plan: return "plan";
    case RunEventType::Result: return "result";
  }
  return "unknown";
}

namespace {

// Seconds and milliseconds come from the same clock reading, so they agree; the milliseconds are
// the epoch count modulo 1000, e.g. a count ending in 234 gives ".234Z". gmtime_r gives UTC
// without a shared static buffer.
std::string FormatUtc(const char* format, bool millis) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[48];
  std::strftime(text, sizeof text, format, &tm);
  std::string out = text;
  if (millis) {
    char tail[8];
    std::snprintf(tail, sizeof tail, ".%03dZ", static_cast<int>(ms));
    out += tail;
  }
  return out;
}

}  // namespace

std::string UtcTimestamp() { return FormatUtc("%Y-%m-%dT%H:%M:%S", true); }
// All digits are fixed-width and there are no milliseconds, so these names sort by time as plain
// text, which Prune relies on.
std::string UtcFileStamp() { return FormatUtc("%Y%m%dT%H%M%SZ", false); }

std::string ToJsonLine(const RunEvent& event) {
  nlohmann::ordered_json out;
  out["type"] = ToString(event.type);
  out["time"] = event.time;
  // Only log and trace events carry "text": one trailing line feed is dropped and code page 949 is
  // converted to UTF-8.
  if (event.type == RunEventType::Log || event.type == RunEventType::Trace) {
    std::string_view line = event.text;
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    out["text"] = platform::Cp949ToUtf8(line);
  }
  // Data keys follow in their own order; a data key named "type" or "time" overwrites the value
  // set above.
  for (const auto& [key, value] : event.data.items()) out[key] = value;
  // Texts that are not valid UTF-8 are replaced, never a reason to fail.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int EventSink::Subscribe(Subscriber subscriber) {
  std::lock_guard lock(mutex_);
  subscribers_.emplace_back(nextId_, std::move(subscriber));
  return nextId_++;
}

void EventSink::Unsubscribe(int id) {
  std::lock_guard lock(mutex_);
  std::erase_if(subscribers_, [id](const auto& s) { return s.first == id; });
}

void EventSink::Publish(RunEvent event) {
  if (event.time.empty()) event.time = UtcTimestamp();
  // The lock is held through delivery, so a publish from another thread waits until every
  // subscriber has had this event; because the mutex is recursive, a subscriber on this thread may
  // publish without deadlock.
  std::lock_guard lock(mutex_);
  // A subscriber may subscribe or publish in turn: deliver to a copy.
  const auto subscribers = subscribers_;
  // A subscriber added during delivery first sees the next event; one removed during delivery
  // still receives this one.
  for (const auto& [id, subscriber] : subscribers) {
    if (subscriber) subscriber(event);
  }
}

RunLogFile::RunLogFile(std::string dataDir, std::FILE* errors) : errors_(errors) {
  logsDir_ = platform::JoinPath(dataDir, "logs");
  stamp_ = UtcFileStamp();
  // An existing folder is accepted here; lstat, which does not follow a symbolic link, then
  // requires a real directory.
  if (::mkdir(logsDir_.c_str(), 0755) != 0 && errno != EEXIST) {
    Fail(std::strerror(errno));
    return;
  }
  struct stat st{};
  if (::lstat(logsDir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    Fail("not a folder");
    return;
  }
  // A second run in the same second gets a file of its own.
  for (int n = 0; n < 100 && !file_; ++n) {
    // Names run from stamp and stamp.1 up to stamp.99, e.g. n = 2 gives
    // "<stamp>.2-no-scanner.log"; O_EXCL makes a taken name fail with EEXIST and be skipped, and
    // O_NOFOLLOW refuses a link in its place.
    std::string name = stamp_ + (n ? "." + std::to_string(n) : "") + "-no-scanner.log";
    const std::string path = platform::JoinPath(logsDir_, name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      Fail(std::strerror(errno));
      return;
    }
    file_ = ::fdopen(fd, "w");
    if (!file_) {
      ::close(fd);
      Fail(std::strerror(errno));
      return;
    }
    if (n) stamp_ += "." + std::to_string(n);
    path_ = path;
  }
  // Reached without a file only when all 100 names were taken; the folder is still pruned.
  if (!file_) Fail("no free name");
  Prune();
}

RunLogFile::~RunLogFile() {
  if (file_) std::fclose(file_);
}

// Closing the file turns every later Write into a no-op; the message goes out only the first time.
void RunLogFile::Fail(const std::string& why) {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  if (failed_) return;
  failed_ = true;
  if (errors_) {
    std::fprintf(errors_, "nimbrel-updater: no log file for this run in %s: %s\n", logsDir_.c_str(), why.c_str());
    std::fflush(errors_);
  }
}

void RunLogFile::Write(const std::string& line) {
  if (!file_) return;
  // The flush after each line keeps the file current if the process ends; a short write or a flush
  // error closes it for good.
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fputc('\n', file_) == EOF ||
      std::fflush(file_) != 0) {
    Fail(std::strerror(errno));
  }
}

void RunLogFile::OnEvent(const RunEvent& event) {
  std::string_view text = event.text;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const std::string utf8 = platform::Cp949ToUtf8(text);
  switch (event.type) {
    case RunEventType::Log: Write(event.time + "  " + utf8); break;
    case RunEventType::Trace: Write(event.time + "  trace: " + utf8); break;
    case RunEventType::Box:
      Write(event.time + "  box \"" + event.data.value("caption", "") + "\": " + utf8 + " -> " +
            event.data.value("answer", ""));
      break;
    case RunEventType::Stage:
      Write(event.time + "  stage " + std::to_string(event.data.value("index", 0)) + " of 5 (" +
            event.data.value("name", "") + "): " + event.data.value("state", ""));
      break;
    case RunEventType::Progress:
      if (!utf8.empty()) Write(event.time + "  " + utf8);
      break;
    case RunEventType::Plan:
    case RunEventType::Result: {
      Write(event.time + (event.type == RunEventType::Plan ? "  plan:" : "  report:"));
      Write(utf8);
      if (event.type != RunEventType::Result || !file_) break;
      // The file takes the scanner's serial into its name.
      const auto unit = event.data.find("unit");
      const std::string serial =
          unit != event.data.end() && unit->is_object() ? unit->value("serial", std::string()) : std::string();
      // Only a non-empty serial of ASCII letters and digits is used, so no path separator can
      // enter the name.
      if (!serial.empty() && std::all_of(serial.begin(), serial.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
          })) {
        const std::string renamed = platform::JoinPath(logsDir_, stamp_ + "-" + serial + ".log");
        // An existing file with the new name is left alone, and a failed rename keeps the old
        // path.
        if (::access(renamed.c_str(), F_OK) != 0 && ::rename(path_.c_str(), renamed.c_str()) == 0) path_ = renamed;
      }
      break;
    }
  }
}

void RunLogFile::Prune() {
  DIR* dir = ::opendir(logsDir_.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() > 4 && name.ends_with(".log")) names.push_back(name);
  }
  ::closedir(dir);
  // The names begin with their UTC time: the oldest sort first.
  std::sort(names.begin(), names.end());
  const std::string own = platform::BaseName(path_);
  // Deletes from the oldest while more than kKeep names remain to consider. The run's own file is
  // skipped but still counted: 102 names with the own file oldest delete one other file and keep
  // 101. Failed unlinks are ignored.
  for (std::size_t i = 0; names.size() - i > static_cast<std::size_t>(kKeep); ++i) {
    if (names[i] == own) continue;
    ::unlink(platform::JoinPath(logsDir_, names[i]).c_str());
  }
}

}  // namespace nimbrel::app
