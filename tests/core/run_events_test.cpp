// The run's event sink and its log file.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Harness.h"
#include "app/RunEvents.h"

namespace nimbrel::app {
namespace {

namespace fs = std::filesystem;

// Collects the bare file names in dir, sorted, so tests can compare the folder against ordered
// expectations and read off its oldest and newest entries.
std::vector<std::string> LogNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds a RunEvent with an empty JSON object as data by default, so tests that need no fields can
// pass only a type and text.
RunEvent Event(RunEventType type, std::string text, nlohmann::json data = nlohmann::json::object()) {
  RunEvent e;
  e.type = type;
  e.text = std::move(text);
  e.data = std::move(data);
  return e;
}

TEST(RunEvents, EverySubscriberGetsEveryEventInOrderUntilItLeaves) {
  EventSink sink;
  std::vector<std::string> a, b;
  sink.Subscribe([&](const RunEvent& e) { a.push_back(e.text); });
  // Only the second subscription keeps its id, so Unsubscribe removes b's callback and leaves a's
  // running.
  const int id = sink.Subscribe([&](const RunEvent& e) { b.push_back(e.text); });
  sink.Publish(Event(RunEventType::Log, "one"));
  sink.Publish(Event(RunEventType::Trace, "two"));
  sink.Unsubscribe(id);
  sink.Publish(Event(RunEventType::Log, "three"));
  EXPECT_EQ(a, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(b, (std::vector<std::string>{"one", "two"}));
}

TEST(RunEvents, JsonLineHasTypeUtcTimeAndUtf8Text) {
  EventSink sink;
  std::string line;
  sink.Subscribe([&](const RunEvent& e) { line = ToJsonLine(e); });
  // The two raw bytes after "f-" are not valid UTF-8 as given; the line must still parse, with
  // them rewritten as the two bytes checked below.
  sink.Publish(Event(RunEventType::Log, "f-\xA5\xE8 yes"));
  // One event must stay on one line, so the text may hold no raw newline.
  ASSERT_EQ(line.find('\n'), std::string::npos);
  const auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["type"], "log");
  EXPECT_EQ(j["text"], "f-\xCE\xB8 yes");
  const std::string time = j["time"];
  // Twenty-four characters fits YYYY-MM-DDTHH:MM:SS.mmmZ, which puts the T at index 10 and ends
  // with Z.
  ASSERT_EQ(time.size(), 24u) << time;
  EXPECT_EQ(time[10], 'T');
  EXPECT_EQ(time.back(), 'Z');
  // A stage event carries its fields beside type and time.
  sink.Publish(Event(RunEventType::Stage, "", {{"stage", 5}, {"index", 5}, {"name", "FPGA"}, {"state", "verified"}}));
  // The subscriber overwrites line on each publish, so it now holds the stage event; its empty
  // text leaves out the text key.
  const auto s = nlohmann::json::parse(line);
  EXPECT_EQ(s["type"], "stage");
  EXPECT_EQ(s["state"], "verified");
  EXPECT_FALSE(s.contains("text"));
}

TEST(RunLogFile, KeepsTheNewestHundredWithItsOwn) {
  testing::TempDir dir;
  fs::create_directory(dir.File("logs"));
  // The %06d padding makes the names sort in creation order: 105 old files plus the run's own is
  // 106, so the six oldest, 000000 to 000005, must go.
  for (int i = 0; i < 105; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "20000101T%06dZ-no-scanner.log", i);
    std::ofstream(dir.File("logs/") + name) << "old\n";
  }
  RunLogFile log(dir.path(), nullptr);
  ASSERT_FALSE(log.Failed());
  const auto names = LogNames(dir.File("logs"));
  EXPECT_EQ(names.size(), 100u);
  EXPECT_EQ(names.front(), "20000101T000006Z-no-scanner.log") << "the oldest go first";
  EXPECT_EQ(names.back(), fs::path(log.Path()).filename().string());
}

// The file starts under the no-scanner name and is renamed once a result names the unit's serial,
// leaving one file.
TEST(RunLogFile, TakesTheSerialAndEndsWithTheReport) {
  testing::TempDir dir;
  RunLogFile log(dir.path(), nullptr);
  ASSERT_FALSE(log.Path().empty());
  EXPECT_TRUE(log.Path().ends_with("-no-scanner.log")) << log.Path();
  log.OnEvent(Event(RunEventType::Log, "Dental type"));
  log.OnEvent(Event(RunEventType::Trace, "cur version 00010005"));
  log.OnEvent(Event(RunEventType::Result, "exit code 0\nstages:\n", {{"unit", {{"serial", "123456"}}}}));
  EXPECT_TRUE(log.Path().ends_with("-123456.log")) << log.Path();
  const auto names = LogNames(dir.File("logs"));
  ASSERT_EQ(names.size(), 1u);
  const std::string text = ReadText(log.Path());
  EXPECT_NE(text.find("  Dental type\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  trace: cur version 00010005\n"), std::string::npos) << text;
  // Plain log lines are indented by two spaces, traces add "trace: ", and the report text follows
  // its header unchanged.
  EXPECT_NE(text.find("  report:\nexit code 0\nstages:\n"), std::string::npos) << text;
}

TEST(RunLogFile, ARunThatCannotWriteItsLogSaysSoOnce) {
  testing::TempDir dir;
  // A plain file named logs stands where the folder must be made, so opening the log fails.
  std::ofstream(dir.File("logs")) << "a file where the folder would be\n";
  char* buffer = nullptr;
  std::size_t size = 0;
  // The POSIX open_memstream stream gathers the error output in memory for counting.
  std::FILE* errors = open_memstream(&buffer, &size);
  ASSERT_NE(errors, nullptr);
  {
    // The block ends the log's life before fclose, so anything its destructor writes is also
    // counted.
    RunLogFile log(dir.path(), errors);
    EXPECT_TRUE(log.Failed());
    log.OnEvent(Event(RunEventType::Log, "Dental type"));
    log.OnEvent(Event(RunEventType::Result, "exit code 3\n", {{"unit", nullptr}}));
  }
  std::fclose(errors);
  const std::string said(buffer, size);
  std::free(buffer);
  // One newline means one message, even though the constructor and both events follow the failure.
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("no log file for this run"), std::string::npos) << said;
  EXPECT_EQ(ReadText(dir.File("logs")), "a file where the folder would be\n");
}

}  // namespace
}  // namespace nimbrel::app
