// The run's records: the greeting's unit, each stage's upload and outcome,
// the System Info fields the patches changed, the result event and the
// report in words; the dry run of "update"; the window's view of the whole
// update.

#include <cstdio>
#include <cstring>

#include "app/TfrmMain.h"
#include "platform/Text.h"
#include "unit/BackupPatch.h"
#include "unit/SystemInfo.h"

namespace nimbrel::app {

using namespace protocol;
using namespace update;
using nlohmann::json;

namespace {

// Every stage's waitsMs sums to 5500 ms; RefreshUpdateProgress adds it to the upload's time to
// weigh the stage.
struct StageInfo {
  std::int32_t stage;
  const char* name;
  // The time the protocol itself takes for the stage beyond the upload: the
  // step's settling pauses, the pause before the verification phase, its
  // four answers and the stage change (ms).
  int waitsMs;
};
// Table order is stage order: position i is stage i + 1 of 5 in the events, the log file and the
// report.
constexpr std::array<StageInfo, 5> kStageInfo{{
    {ModeBootLoader, "boot loader", 500 + 1500 + 2000 + 1500},
    {ModeGuiResources, "GUI resources", 500 + 1500 + 2000 + 1500},
    {ModeSolution, "solution", 500 + 1500 + 2000 + 1500},
    {ModeBackupFile, "System Info", 500 + 1500 + 2000 + 1500},
    {ModeFpga, "FPGA", 500 + 1500 + 2000 + 1500},
}};

int StageIndex(std::int32_t stage) {
  // The default System Info record counts as the System Info stage, index 3; a stage not in the
  // table gives -1, which every caller here ignores.
  if (stage == ModeDefaultSystemInfo) stage = ModeBackupFile;
  for (std::size_t i = 0; i < kStageInfo.size(); ++i) {
    if (kStageInfo[i].stage == stage) return static_cast<int>(i);
  }
  return -1;
}

std::string Hex32(std::uint32_t v) {
  char text[16];
  // Eight upper-case hex digits, e.g. 48879 gives "0x0000BEEF".
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

std::string Version(std::int32_t word) {
  const auto v = static_cast<std::uint32_t>(word);
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", v >> 24 & 0xFF, v >> 16 & 0xFF, v >> 8 & 0xFF, v & 0xFF);
  return text;
}

// The named fields of the System Info record, for the changes a patch made.
enum class Kind { Text, Int32, UInt32, Quad };
struct NamedField {
  const char* name;
  std::size_t offset;
  std::size_t width;
  Kind kind;
};
// Built anew on each call. Every fixedParams entry is appended under the single name "fixedParam",
// and the sort by offset puts the changes in record order.
std::vector<NamedField> RecordFields() {
  using unit::SystemInfo;
  std::vector<NamedField> f{
      {"recordCode", SystemInfo::recordCode.offset, 4, Kind::UInt32},
      {"recordSize", SystemInfo::recordSize.offset, 4, Kind::UInt32},
      {"stamp", SystemInfo::stamp.offset, 4, Kind::UInt32},
      {"vendor", SystemInfo::vendor.offset, SystemInfo::vendor.width, Kind::Text},
      {"model", SystemInfo::model.offset, SystemInfo::model.width, Kind::Text},
      {"pn", SystemInfo::pn.offset, SystemInfo::pn.width, Kind::Text},
      {"infoVersion", SystemInfo::infoVersion.offset, 4, Kind::Quad},
      {"updaterVersion", SystemInfo::updaterVersion.offset, 4, Kind::Quad},
      {"firmwareVersion", SystemInfo::firmwareVersion.offset, 4, Kind::Quad},
      {"unitMode", SystemInfo::unitMode.offset, SystemInfo::unitMode.width, Kind::Text},
      {"tsCode", SystemInfo::tsCode.offset, 4, Kind::Int32},
      {"productionDay", SystemInfo::productionDay.offset, 4, Kind::Int32},
      {"ipAddress", SystemInfo::ipAddress.offset, 4, Kind::Quad},
      {"subnetMask", SystemInfo::subnetMask.offset, 4, Kind::Quad},
      {"gateway", SystemInfo::gateway.offset, 4, Kind::Quad},
      {"paramCount", SystemInfo::paramCount.offset, 4, Kind::Int32},
      {"autotrimOff", SystemInfo::autotrimOff.offset, 4, Kind::Int32},
      {"motorParam1", SystemInfo::motorParam1.offset, 4, Kind::Int32},
      {"motorParam2", SystemInfo::motorParam2.offset, 4, Kind::Int32},
      {"motorParam3", SystemInfo::motorParam3.offset, 4, Kind::Int32},
      {"fThetaParam", SystemInfo::fThetaParam.offset, 4, Kind::Int32},
      {"motorParam4", SystemInfo::motorParam4.offset, 4, Kind::Int32},
      {"motorParam5", SystemInfo::motorParam5.offset, 4, Kind::Int32},
      {"motorParam6", SystemInfo::motorParam6.offset, 4, Kind::Int32},
      {"motorParam7", SystemInfo::motorParam7.offset, 4, Kind::Int32},
      {"motorParam8", SystemInfo::motorParam8.offset, 4, Kind::Int32},
      {"motorParam9", SystemInfo::motorParam9.offset, 4, Kind::Int32},
      {"motorParam10", SystemInfo::motorParam10.offset, 4, Kind::Int32},
      {"autotrimOff2", SystemInfo::autotrimOff2.offset, 4, Kind::Int32},
      {"lcdType", SystemInfo::lcdType.offset, 4, Kind::Int32},
  };
  for (const auto& p : SystemInfo::fixedParams) f.push_back({"fixedParam", p.offset, 4, Kind::Int32});
  std::sort(f.begin(), f.end(), [](const NamedField& a, const NamedField& b) { return a.offset < b.offset; });
  return f;
}

json FieldValue(const NamedField& f, const std::uint8_t* p) {
  switch (f.kind) {
    case Kind::Text: {
      const char* c = reinterpret_cast<const char*>(p);
      // Text stops at the field's width or at its first NUL, whichever comes first, and is
      // converted from code page 949.
      return platform::Cp949ToUtf8(std::string_view(c, strnlen(c, f.width)));
    }
    case Kind::Int32: return LoadI32(p);
    case Kind::UInt32: return LoadU32(p);
    // Quad bytes are shown in memory order, unlike Version, which reads a word's high byte first.
    case Kind::Quad: {
      char text[20];
      std::snprintf(text, sizeof text, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
      return text;
    }
  }
  return nullptr;
}

// Strings are quoted so the report tells them apart from numbers.
std::string ValueText(const json& v) { return v.is_string() ? "\"" + v.get<std::string>() + "\"" : v.dump(); }

}  // namespace

// Every field whose bytes differ between the two records, in the order of
// the record; bytes outside the named fields are reported as they are.
json SystemInfoChanges(const std::vector<std::uint8_t>& before, const std::vector<std::uint8_t>& after) {
  json changes = json::array();
  // Only the common prefix is compared; bytes past the end of the shorter record are never
  // reported.
  const std::size_t n = std::min(before.size(), after.size());
  std::vector<bool> covered(n, false);
  for (const NamedField& f : RecordFields()) {
    // A field that runs past the prefix is skipped without marking its bytes covered, so any of
    // its bytes inside the prefix that differ come out one by one as "byte".
    if (f.offset + f.width > n) continue;
    for (std::size_t i = 0; i < f.width; ++i) covered[f.offset + i] = true;
    if (std::memcmp(before.data() + f.offset, after.data() + f.offset, f.width) == 0) continue;
    std::string name = f.name;
    // Fixed parameters share one name, so the offset tells them apart, e.g. "fixedParam@200".
    if (name == "fixedParam") name += "@" + std::to_string(f.offset);
    changes.push_back({{"offset", f.offset},
                       {"field", name},
                       {"old", FieldValue(f, before.data() + f.offset)},
                       {"new", FieldValue(f, after.data() + f.offset)}});
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (covered[i] || before[i] == after[i]) continue;
    changes.push_back({{"offset", i}, {"field", "byte"}, {"old", before[i]}, {"new", after[i]}});
  }
  return changes;
}

void TfrmMain::NoteGreeting(const Frame& greeting) {
  const GreetingRecord g(greeting);
  UnitRecord& u = unitRecord;
  ++u.greetings;
  // The first greeting fills the before values, the part number and the serial; each later
  // greeting overwrites the after values.
  if (!u.known) {
    u.known = true;
    const char* c = reinterpret_cast<const char*>(greeting.data() + GreetingRecord::kPnOffset);
    // The part number is read from the raw frame, up to kPnSize bytes or its first NUL.
    u.pn = std::string(c, strnlen(c, GreetingRecord::kPnSize));
    const auto dash = u.pn.rfind('-');
    // The serial is what follows the last dash when exactly six characters follow it: "AB-123456"
    // has its dash at 2 and size 9, and 9 - 2 = 7 gives "123456"; otherwise the serial stays
    // empty.
    u.serial = dash != std::string::npos && u.pn.size() - dash == 7 ? u.pn.substr(dash + 1) : "";
    u.firmwareBefore = static_cast<std::int32_t>(g.firmwareVersion());
    u.tsCodeBefore = g.tsCode();
  } else {
    u.firmwareAfter = static_cast<std::int32_t>(g.firmwareVersion());
    u.tsCodeAfter = g.tsCode();
  }
  std::string text = "scanner firmware " + Version(u.firmwareBefore);
  // After a second greeting, the label shows the firmware version before and now.
  if (u.greetings > 1) text += ", now " + Version(u.firmwareAfter);
  lblVersions.SetCaption(text);
}

void TfrmMain::PublishStage(std::int32_t stage, const char* state) {
  const int index = StageIndex(stage);
  if (index < 0) return;
  StageRecord& r = stageRecords[static_cast<std::size_t>(index)];
  // Stage and name are taken from the table on every call, so a record that was never touched
  // before still gets them.
  r.stage = kStageInfo[static_cast<std::size_t>(index)].stage;
  r.name = kStageInfo[static_cast<std::size_t>(index)].name;
  const std::string s = state;
  if (s == "started") {
    // A new start clears the upload details and the outcome of an earlier attempt but keeps the
    // stage and name.
    r = StageRecord{r.stage, r.name};
  } else if (s == "uploaded") {
    r.uploaded = true;
  } else if (s == "verified" && r.result == "skipped") {
    // A skipped stage keeps its outcome; its verification phase still ran.
  }
  // The result becomes the state, except that "verified" leaves a skipped stage skipped; the event
  // still says "verified".
  if (!(s == "verified" && r.result == "skipped")) r.result = s;
  RunEvent event;
  event.type = RunEventType::Stage;
  // index is 1-based, as the log file's "stage N of 5" prints it.
  event.data = {{"stage", r.stage}, {"index", index + 1}, {"name", r.name}, {"state", s}};
  events().Publish(std::move(event));
  if (s == "started") lblStatus.SetCaption(std::string("sending the ") + r.name);
  RefreshUpdateProgress();
}

void TfrmMain::NoteUpload(std::int32_t command, std::int64_t size, std::uint32_t checksum) {
  // The upload is booked to the stage in progress; with none (-1), or with an unknown stage, it is
  // dropped.
  const int index = updateStage == -1 ? -1 : StageIndex(updateStage);
  if (index < 0) return;
  StageRecord& r = stageRecords[static_cast<std::size_t>(index)];
  r.command = command;
  r.size = size;
  r.checksum = checksum;
}

void TfrmMain::RefreshUpdateProgress(const std::string& waitingFor) {
  // Each stage weighs its bytes (its upload's, once it has one) and the
  // waits the protocol mandates for it, the bytes at about 1 MB a second.
  constexpr double kBytesPerMs = 1000.0;
  double whole = 0;
  double done = 0;
  int current = -1;
  for (std::size_t i = 0; i < stageRecords.size(); ++i) {
    const StageRecord& r = stageRecords[i];
    const double size = static_cast<double>(r.size > 0 ? r.size : 0);
    // E.g. a 3,000,000-byte upload weighs 3000 + 5500 = 8500; a stage with no upload yet weighs
    // only its 5500 of waits.
    const double weight = size / kBytesPerMs + kStageInfo[i].waitsMs;
    whole += weight;
    if (r.result == "verified" || r.result == "skipped") {
      done += weight;
    } else if (r.result == "started" || r.result == "uploaded") {
      current = static_cast<int>(i);
      double part = 0;
      if (r.result == "uploaded") {
        part = size / kBytesPerMs + 2000;
      } else if (pbUpload.Max() > 0) {
        part = static_cast<double>(pbUpload.Position()) / static_cast<double>(pbUpload.Max()) * size / kBytesPerMs;
      }
      done += std::min(part, weight);
    }
  }
  const bool complete = std::all_of(stageRecords.begin(), stageRecords.end(), [](const StageRecord& r) {
    return r.result == "verified" || r.result == "skipped";
  });
  // With nothing running and the update not complete, e.g. before the first stage or after a stop,
  // the bar and its text are left as they are.
  if (current < 0 && !complete) return;
  // Percent is truncated: five stages without uploads weigh 27500 in all, and two of them verified
  // give 11000, which is 40%.
  const int percent = complete ? 100 : whole > 0 ? static_cast<int>(done * 100.0 / whole) : 0;
  pbUpdate.SetProgress(percent, 100);
  char text[80];
  if (current >= 0) {
    std::snprintf(text, sizeof text, "stage %d of 5: %s, %d%%", current + 1,
                  kStageInfo[static_cast<std::size_t>(current)].name, percent);
  } else {
    std::snprintf(text, sizeof text, "all 5 stages, %d%%", percent);
  }
  pbUpdate.SetText(text);
  pbUpdate.SetVisible(true);
  // What the update waits for goes to the status line while it runs.
  if (!waitingFor.empty() && current >= 0) lblStatus.SetCaption(waitingFor);
}

void TfrmMain::PublishResult(int exitCode) {
  // Only the first call publishes; exit codes passed in later calls are dropped.
  if (resultPublished_) return;
  resultPublished_ = true;
  const UnitRecord& u = unitRecord;
  json unitJson = nullptr;
  // unit stays null when no greeting was seen.
  if (u.known) {
    unitJson = {{"pn", platform::Cp949ToUtf8(u.pn)},
                {"serial", u.serial},
                {"firmwareVersionBefore", Version(u.firmwareBefore)},
                {"firmwareVersionAfter", u.greetings > 1 ? json(Version(u.firmwareAfter)) : json(nullptr)},
                {"tsCodeBefore", Hex32(static_cast<std::uint32_t>(u.tsCodeBefore))},
                {"tsCodeAfter", nullptr}};
    // tsCodeAfter is taken from the sent System Info record when it holds at least 156 bytes, else
    // from a later greeting, else it stays null.
    if (recordSent.size() >= 156) {
      unitJson["tsCodeAfter"] = Hex32(LoadU32(recordSent.data() + unit::SystemInfo::tsCode.offset));
    } else if (u.greetings > 1) {
      unitJson["tsCodeAfter"] = Hex32(static_cast<std::uint32_t>(u.tsCodeAfter));
    }
  }
  json stages = json::array();
  std::string words;
  for (std::size_t i = 0; i < stageRecords.size(); ++i) {
    // A copy, with stage and name refilled from the table so that stages never started still show
    // them.
    StageRecord r = stageRecords[i];
    r.stage = kStageInfo[i].stage;
    r.name = kStageInfo[i].name;
    json s = {{"stage", r.stage}, {"index", i + 1}, {"name", r.name}, {"result", r.result}};
    // Command, size and checksum are null for a stage that neither uploaded nor recorded a size.
    s["command"] = r.uploaded || r.size > 0 ? json(Hex32(static_cast<std::uint32_t>(r.command))) : json(nullptr);
    s["size"] = r.uploaded || r.size > 0 ? json(r.size) : json(nullptr);
    s["checksum"] = r.uploaded || r.size > 0 ? json(Hex32(r.checksum)) : json(nullptr);
    stages.push_back(s);
    char line[200];
    if (r.uploaded || r.size > 0) {
      std::snprintf(line, sizeof line, "  stage %zu of 5 (%s): %s, command 0x%08X, %lld bytes, checksum 0x%08X\n",
                    i + 1, r.name, r.result.c_str(), static_cast<unsigned>(r.command),
                    static_cast<long long>(r.size), r.checksum);
    } else {
      std::snprintf(line, sizeof line, "  stage %zu of 5 (%s): %s\n", i + 1, r.name, r.result.c_str());
    }
    words += line;
  }
  // Changes are listed only when both the received and the sent record are held.
  const json changes = recordReceived.empty() || recordSent.empty() ? json::array()
                                                                    : SystemInfoChanges(recordReceived, recordSent);
  RunEvent event;
  event.type = RunEventType::Result;
  event.data = {{"exitCode", exitCode},     {"reason", platform::Cp949ToUtf8(runReason)},
                {"unit", unitJson},         {"stages", stages},
                {"systemInfoChanges", changes}, {"dryRun", env_.dryRun}};
  std::string report = "exit code " + std::to_string(exitCode) + (runReason.empty() ? "" : ": " + runReason) + "\n";
  if (u.known) {
    report += "unit " + u.pn + ", serial " + (u.serial.empty() ? "unknown" : u.serial) + ", firmware " +
              Version(u.firmwareBefore) + (u.greetings > 1 ? " then " + Version(u.firmwareAfter) : "") + ", tsCode " +
              Hex32(static_cast<std::uint32_t>(u.tsCodeBefore)) +
              (unitJson["tsCodeAfter"].is_string() ? " then " + unitJson["tsCodeAfter"].get<std::string>() : "") + "\n";
  } else {
    report += "no scanner\n";
  }
  report += "stages:\n" + words;
  report += "System Info changes: " + std::to_string(changes.size()) + "\n";
  for (const auto& c : changes) {
    // Each change gives field, offset, old value and new value, with strings quoted by ValueText.
    report += "  " + c["field"].get<std::string>() + " at " + std::to_string(c["offset"].get<int>()) + ": " +
              ValueText(c["old"]) + " -> " + ValueText(c["new"]) + "\n";
  }
  event.text = report;
  events().Publish(std::move(event));
  // The window's status line says how the update ended.
  if (exitCode == kExitUpdated && stageRecords.back().result == "verified") {
    lblStatus.SetCaption("update complete: switch the scanner off and on");
  }
}

}  // namespace nimbrel::app
