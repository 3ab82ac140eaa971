// What a run reports through its event sink: the stage changes, the
// progress, the result with the unit, the stages and the System Info
// changes, the window's view of the whole update, and the dry run.

#include <gtest/gtest.h>

#include <map>

#include "sequence_support.h"

namespace nimbrel::testing {
namespace {

using app::RunEvent;
using app::RunEventType;
using sim::EventKind;

struct Recorded {
  std::shared_ptr<app::EventSink> sink = std::make_shared<app::EventSink>();
  std::vector<RunEvent> events;
  Recorded() {
    sink->Subscribe([this](const RunEvent& e) {
      if (e.type != RunEventType::Trace) events.push_back(e);
    });
  }
  std::vector<std::string> States(int stage) const {
    std::vector<std::string> out;
    for (const RunEvent& e : events)
      if (e.type == RunEventType::Stage && e.data["stage"] == stage) out.push_back(e.data["state"]);
    return out;
  }
  const RunEvent* Last(RunEventType type) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->type == type) return &*it;
    return nullptr;
  }
};

TEST(RunReport, AWholeUpdateReportsEveryStageItsProgressAndTheResult) {
  SimUsbHarness h;
  h.RestartAfter({Command(update::ModeBootLoader), Command(update::ModeSolution)});
  Recorded rec;
  auto env = h.MakeEnvironment();
  env.events = rec.sink;
  h.form = std::make_unique<app::TfrmMain>(std::move(env));
  auto& f = h.StartConnected();
  ASSERT_TRUE(f.unitSupported);
  const sim::Frame original = h.scanner.SystemInfo();
  f.btnAutoUpload.Click();
  ASSERT_TRUE(h.RunSequence()) << "the sequence did not end";

  for (int stage : {0, 1, 2, 3, 5}) {
    EXPECT_EQ(rec.States(stage), (std::vector<std::string>{"started", "uploaded", "verified"})) << "stage " << stage;
  }
  // The progress of each upload ends at its whole: announcement, header and
  // the payload padded to 512 bytes, as the scanner received it.
  const auto uploads = h.EventsOf(EventKind::UploadStart);
  ASSERT_EQ(uploads.size(), 5u);
  std::map<int, std::pair<std::int64_t, std::int64_t>> lastProgress;
  for (const RunEvent& e : rec.events) {
    if (e.type == RunEventType::Progress) lastProgress[e.data["stage"]] = {e.data["bytes"], e.data["total"]};
  }
  ASSERT_EQ(lastProgress.size(), 5u);
  for (const auto& [stage, p] : lastProgress) {
    EXPECT_EQ(p.first, p.second) << "stage " << stage;
  }

  // The window: the whole update done, the status line, both versions.
  EXPECT_EQ(f.pbUpdate.Position(), 100);
  EXPECT_EQ(f.lblStatus.Caption(), "update complete: switch the scanner off and on");
  EXPECT_NE(f.lblVersions.Caption().find("scanner firmware 0.255.255.255, now "), std::string::npos)
      << f.lblVersions.Caption();

  f.Close();
  const RunEvent* result = rec.Last(RunEventType::Result);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(&rec.events.back(), result) << "the result comes last";
  const auto& r = result->data;
  EXPECT_EQ(r["exitCode"], 0);
  EXPECT_EQ(r["unit"]["pn"], std::string(kSupportedPn));
  EXPECT_EQ(r["unit"]["serial"], std::string(kSupportedPn).substr(std::string(kSupportedPn).size() - 6));
  EXPECT_EQ(r["unit"]["firmwareVersionBefore"], "0.255.255.255");
  ASSERT_EQ(r["stages"].size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& s = r["stages"][i];
    EXPECT_EQ(s["result"], "verified") << i;
    EXPECT_EQ(s["command"], [&] {
      char t[16];
      std::snprintf(t, sizeof t, "0x%08X", static_cast<unsigned>(uploads[i].command));
      return std::string(t);
    }()) << i;
  }
  // Every field the patches wrote, and nothing else: the changes cover
  // exactly the bytes in which the scanner's record differs from the one
  // the System Info stage sent.
  const sim::Frame now = h.scanner.SystemInfo();
  std::vector<bool> covered(512, false);
  for (const auto& c : r["systemInfoChanges"]) {
    const std::size_t offset = c["offset"];
    const std::string field = c["field"];
    const std::size_t width = field == "vendor" || field == "model" ? 40 : field == "pn" || field == "unitMode" ? 20
                              : field == "byte"                                                              ? 1
                                                                                                             : 4;
    for (std::size_t i = offset; i < offset + width; ++i) covered[i] = true;
  }
  for (std::size_t i = 0; i < 504; ++i) {
    if (original[i] != now[i]) {
      EXPECT_TRUE(covered[i]) << "byte " << i << " changed, no change names it";
    }
  }
  EXPECT_FALSE(r["systemInfoChanges"].empty());
}

TEST(RunReport, ADryRunSendsNoUploadNoRegisterWriteAndWritesNoBackup) {
  SimUsbHarness h;
  Recorded rec;
  auto env = h.MakeEnvironment();
  env.events = rec.sink;
  env.dryRun = true;
  h.form = std::make_unique<app::TfrmMain>(std::move(env));
  auto& f = h.StartConnected();
  ASSERT_TRUE(f.unitSupported);
  const std::size_t requestsBefore = h.EventsOf(EventKind::SystemInfoRequest).size();
  f.btnAutoUpload.Click();
  h.loop.RunFor(6000);

  EXPECT_TRUE(h.EventsOf(EventKind::UploadStart).empty());
  EXPECT_TRUE(h.EventsOf(EventKind::RegisterWrite).empty());
  EXPECT_EQ(h.EventsOf(EventKind::SystemInfoRequest).size(), requestsBefore + 1);
  EXPECT_EQ(h.EventsOf(EventKind::EndSession).size(), 1u);
  EXPECT_FALSE(platform::FileExists(h.exeDir.File("backup.dmp")));
  EXPECT_FALSE(f.usb->Active());
  EXPECT_EQ(f.updateStage, -1);

  const RunEvent* plan = rec.Last(RunEventType::Plan);
  ASSERT_NE(plan, nullptr);
  ASSERT_EQ(plan->data["stages"].size(), 5u);
  EXPECT_EQ(plan->data["stages"][0]["image"], "BOOTLOADERDATA");
  EXPECT_EQ(plan->data["fpga"]["image"], plan->data["stages"][4]["image"]);
  EXPECT_FALSE(plan->data["standardPatch"].empty());
  // The patches' own log lines stay out of the log in a dry run.
  for (const std::string& line : h.Log()) EXPECT_NE(line, "pathcData2...");
  EXPECT_NE(std::find(h.Log().begin(), h.Log().end(), "dry run: the plan of the update"), h.Log().end());
}

TEST(RunReport, AStoppedUpdateSaysWhereOnItsStatusLine) {
  SimUsbHarness h;
  Recorded rec;
  auto env = h.MakeEnvironment();
  env.events = rec.sink;
  env.sequenceStallLimitMs = 3000;
  h.form = std::make_unique<app::TfrmMain>(std::move(env));
  auto& f = h.StartConnected();
  // The scanner stops answering once the GUI resources have gone.
  h.scanner.SetObserver([&](const sim::Event& e) {
    if (e.kind == EventKind::UploadEnd && e.command == Command(update::ModeGuiResources)) {
      h.scanner.Configure([](sim::Options& o) { o.silent = true; });
    }
  });
  f.btnAutoUpload.Click();
  ASSERT_TRUE(h.loop.RunUntil([&] { return f.lblStatus.Caption().rfind("stopped", 0) == 0; }, 600000))
      << "the update never stopped; status: " << f.lblStatus.Caption();
  ASSERT_FALSE(rec.States(1).empty());
  EXPECT_EQ(rec.States(1).back(), "stopped");
  EXPECT_EQ(f.lblStatus.Caption(), "stopped at stage 2 of 5: GUI resources: no answer from the scanner");
}

}  // namespace
}  // namespace nimbrel::testing
