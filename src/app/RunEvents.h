#pragma once
// One path for everything a run reports: operator-log lines, trace lines,
// stage changes, progress steps, boxes, the plan of a dry run and the final
// result are published to one sink, and every output (the window's log,
// standard output, the JSON stream, the run's log file) is a subscriber.
// Toolkit-free; thread-safe (the transports trace from their own threads):
// events are delivered one at a time, in the order they were published.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbrel::app {

enum class RunEventType { Log, Trace, Stage, Progress, Box, Plan, Result };

// The "type" of an event in the JSON stream: "log", "trace", ...
const char* ToString(RunEventType type);

struct RunEvent {
  RunEventType type = RunEventType::Log;
  std::string time;  // ISO 8601, UTC, milliseconds: 2026-12-11T18:45:00.123Z
  // Log and trace: the line as the program wrote it (8-bit text, code page
  // 949). Progress: the line standard output shows for it, or empty. Box:
  // its text. Plan and result: the report in words, one line per "\n".
  std::string text;
  // The event's fields as the JSON stream has them, beyond "type" and "time".
  nlohmann::json data = nlohmann::json::object();
};

// The current wall time as RunEvent::time has it.
std::string UtcTimestamp();
// The same time as a file name may carry it: 20261211T184500Z.
std::string UtcFileStamp();

// The event as one JSON object on one line (no line feed): "type", "time",
// then its data; texts converted to UTF-8.
std::string ToJsonLine(const RunEvent& event);

class EventSink {
 public:
  using Subscriber = std::function<void(const RunEvent&)>;
  // Returns an id for Unsubscribe.
  int Subscribe(Subscriber subscriber);
  void Unsubscribe(int id);
  // Stamps the event with the time (when it has none) and hands it to every
  // subscriber in the order they subscribed.
  void Publish(RunEvent event);

 private:
  std::recursive_mutex mutex_;
  std::vector<std::pair<int, Subscriber>> subscribers_;
  int nextId_ = 1;
};

// The run's log file, logs/<UTC time>-<serial or "no-scanner">.log in the
// data folder: every log and trace line, the plan, and at the end the report
// in words. It is named with "no-scanner" while no serial is known, and
// takes the serial's name when the result comes. The newest 100 files are
// kept. A file that cannot be written is said once on standard error; the
// run goes on.
class RunLogFile {
 public:
  static constexpr int kKeep = 100;
  RunLogFile(std::string dataDir, std::FILE* errors);
  ~RunLogFile();
  RunLogFile(const RunLogFile&) = delete;
  RunLogFile& operator=(const RunLogFile&) = delete;

  void OnEvent(const RunEvent& event);
  // The file's path as it stands (empty when none could be made).
  const std::string& Path() const { return path_; }
  bool Failed() const { return failed_; }

 private:
  void Write(const std::string& line);
  void Fail(const std::string& why);
  void Prune();

  std::string logsDir_;
  std::string stamp_;
  std::string path_;
  std::FILE* file_ = nullptr;
  std::FILE* errors_ = nullptr;
  bool failed_ = false;
};

}  // namespace nimbrel::app
