// The unit's own System Info is never lost or swapped: a backup that cannot
// be written whole stops the update, only a record of the connected unit is
// sent to it, every record read is kept in a copy of its own, and the run's
// exit code and reason say what happened.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "sequence_support.h"
#include "unit/PartNumber.h"

namespace nimbrel::testing {
namespace {

namespace fs = std::filesystem;
using sim::EventKind;
using update::ModeBackupFile;
using update::ModeBootLoader;
using update::ModeFpga;
using update::ModeGuiResources;
using update::ModeSolution;

constexpr const char* kOtherPn = "QV47-01CH00-999999";

Bytes Read(const std::string& path) { return platform::ReadWholeFile(path).value_or(Bytes{}); }

// A 512-byte System Info record of the scanner's kind, naming `pn`.
Bytes RecordOf(const sim::Scanner& scanner, const std::string& pn) {
  const auto record = scanner.SystemInfo();
  Bytes bytes(record.begin(), record.end());
  std::fill(bytes.begin() + 100, bytes.begin() + 120, 0);
  std::copy(pn.begin(), pn.end(), bytes.begin() + 100);
  return bytes;
}

std::vector<fs::path> CopiesIn(const std::string& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

struct GuardHarness : SimUsbHarness {
  explicit GuardHarness(bool silentRun) : silent(silentRun) {
    if (silent) args.push_back("-S");
  }
  bool silent;
  std::string DataFile(const std::string& name) const { return exeDir.File(name); }
  // A silent run until the window has closed; an operator's until the
  // sequence has ended or stopped.
  bool RunToEnd(std::int64_t limitMs = 600000) {
    return loop.RunUntil(
        [this] {
          if (silent) return form->Closed();
          return !form->Timer1.Enabled() && !form->Timer2.Enabled() &&
                 (form->updateStage == -1 || form->sequenceStops > 0);
        },
        limitMs);
  }
  std::string HeldPn() const {
    const auto record = scanner.SystemInfo();
    return unit::PnField::FromRecord(record).Text();
  }
  bool HasWarningBox() const {
    return std::any_of(dialogs.Messages().begin(), dialogs.Messages().end(),
                       [](const ui::MessageBoxRequest& m) { return m.icon == ui::MsgIcon::Warning; });
  }
};

// ---- a backup that cannot be written whole stops the update ----

struct Blocker {
  const char* name;
  // Makes the data folder refuse the backup (as root too); `other` is a
  // folder outside it.
  void (*apply)(const TempDir& data, const TempDir& other);
  const char* reasonStart;
};

const Blocker kBlockers[] = {
    {"BackupIsAFolder", [](const TempDir& d, const TempDir&) { fs::create_directory(d.File("backup.dmp")); },
     "can't write backup.dmp: "},
    {"CopyFolderIsAFile", [](const TempDir& d, const TempDir&) { d.Touch("backups"); },
     "can't keep a copy of the System Info: "},
    {"CopyFolderIsALink",
     [](const TempDir& d, const TempDir& o) { fs::create_directory_symlink(o.path(), d.File("backups")); },
     "can't keep a copy of the System Info: "},
    {"UnitFolderIsALink",
     [](const TempDir& d, const TempDir& o) {
       fs::create_directory(d.File("backups"));
       fs::create_directory_symlink(o.path(), d.File("backups/" + std::string(kSupportedPn)));
     },
     "can't keep a copy of the System Info: "},
};

class FailedBackup : public ::testing::TestWithParam<std::tuple<Blocker, bool>> {};

TEST_P(FailedBackup, StopsTheSequenceBeforeItsSecondStage) {
  const auto& [blocker, silent] = GetParam();
  GuardHarness h(silent);
  TempDir other;
  blocker.apply(h.exeDir, other);
  // Another unit's record where the backup should be (beside a folder
  // named backup.dmp, it waits in the copies' place).
  const Bytes otherRecord = RecordOf(h.scanner, kOtherPn);
  if (fs::is_directory(h.DataFile("backup.dmp"))) {
    h.exeDir.Write("old.dmp", otherRecord);
  } else {
    h.exeDir.Write("backup.dmp", otherRecord);
  }
  if (silent) {
    h.Start();
  } else {
    h.StartConnected();
    h.form->btnAutoUpload.Click();
  }
  ASSERT_TRUE(h.RunToEnd()) << "the sequence neither ended nor stopped";

  EXPECT_EQ(h.UploadCommands(), (std::vector<std::int32_t>{Command(ModeBootLoader)}));
  EXPECT_EQ(h.HeldPn(), kSupportedPn);
  const auto stopLine = std::find_if(h.Log().begin(), h.Log().end(), [&](const std::string& l) {
    return l.rfind(blocker.reasonStart, 0) == 0 && l.find(": the update stopped at stage 1 of 5 (boot loader)") != std::string::npos;
  });
  EXPECT_NE(stopLine, h.Log().end()) << "no line names the reason";
  EXPECT_FALSE(h.Logged("verify data"));
  EXPECT_FALSE(h.Logged("Backup System Information"));
  EXPECT_EQ(CopiesIn(other.path()).size(), 0u) << "written through a link";
  if (silent) {
    EXPECT_EQ(h.loop.ExitCode(), app::kExitSequenceStopped);
    EXPECT_EQ(h.form->runReason.rfind(std::string("stopped at stage 1 of 5 (boot loader): ") + blocker.reasonStart, 0),
              0u)
        << h.form->runReason;
    EXPECT_TRUE(h.dialogs.Messages().empty());
  } else {
    EXPECT_TRUE(h.HasWarningBox());
    EXPECT_EQ(h.form->updateStage, ModeBootLoader);
  }
}

INSTANTIATE_TEST_SUITE_P(Blockers, FailedBackup, ::testing::Combine(::testing::ValuesIn(kBlockers), ::testing::Bool()),
                         [](const auto& p) {
                           return std::string(std::get<0>(p.param).name) +
                                  (std::get<1>(p.param) ? "Silent" : "Operator");
                         });

// ---- every record read from a unit is kept ----

TEST(BackupCopies, EachBackupKeepsANewCopyAndNeverOverwritesOne) {
  GuardHarness h(false);
  auto& f = h.Start();
  const std::string folder = h.DataFile("backups/QV47-02HCAG-000001");
  Bytes first = RecordOf(h.scanner, kSupportedPn);
  std::copy(first.begin(), first.end(), f.systemInfoCopy.begin());
  ASSERT_TRUE(f.btnBackupClick(nullptr));
  std::vector<fs::path> copies = CopiesIn(folder);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(Read(copies[0].string()), first);
  EXPECT_TRUE(h.trace.Contains("backup copy: " + copies[0].string() + "\n")) << "the trace names the copy";
  EXPECT_EQ(copies[0].extension(), ".dmp");
  EXPECT_EQ(copies[0].filename().string().size(), std::string("20261211T183005Z.dmp").size());

  // The same second, another record: a second name, the first copy as it was.
  Bytes second = first;
  second[300] ^= 0xFF;
  std::copy(second.begin(), second.end(), f.systemInfoCopy.begin());
  ASSERT_TRUE(f.btnBackupClick(nullptr));
  copies = CopiesIn(folder);
  ASSERT_EQ(copies.size(), 2u);
  std::vector<Bytes> contents{Read(copies[0].string()), Read(copies[1].string())};
  EXPECT_NE(std::find(contents.begin(), contents.end(), first), contents.end());
  EXPECT_NE(std::find(contents.begin(), contents.end(), second), contents.end());
  EXPECT_EQ(Read(h.DataFile("backup.dmp")), second) << "backup.dmp keeps its role";
  for (const auto& e : fs::directory_iterator(folder)) EXPECT_EQ(e.path().filename().string()[0] != '.', true);
}

TEST(BackupCopies, APartNumberNeverNamesAPath) {
  GuardHarness h(false);
  auto& f = h.Start();
  for (const std::string pn : {"../../x", "", "QV47/02"}) {
    const Bytes record = RecordOf(h.scanner, pn);
    std::copy(record.begin(), record.end(), f.systemInfoCopy.begin());
    ASSERT_TRUE(f.btnBackupClick(nullptr)) << pn;
  }
  std::vector<std::string> folders;
  for (const auto& e : fs::directory_iterator(h.DataFile("backups"))) folders.push_back(e.path().filename().string());
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{"QV47_02", "______x", "no-part-number"}));
}

// ---- only the unit's own record goes to the unit ----

struct RecordCase {
  const char* name;
  bool ownPn;
  std::size_t size;
  bool sent;
};

const RecordCase kRecordCases[] = {
    {"OtherUnit", false, 512, false},
    {"OwnButTooShort", true, 343, false},
    {"OwnJustLongEnough", true, 344, true},
    {"Own", true, 512, true},
};

class SystemInfoStage : public ::testing::TestWithParam<RecordCase> {};

// backup.dmp changes between the backup and the System Info stage.
TEST_P(SystemInfoStage, SendsOnlyTheConnectedUnitsRecord) {
  const RecordCase& c = GetParam();
  GuardHarness h(true);
  h.scanner.SetObserver([&](const sim::Event& e) {
    if (e.kind == EventKind::UploadEnd && e.command == Command(ModeSolution)) {
      Bytes record = RecordOf(h.scanner, c.ownPn ? kSupportedPn : kOtherPn);
      record.resize(c.size);
      fs::remove(h.DataFile("backup.dmp"));
      h.exeDir.Write("backup.dmp", record);
    }
  });
  h.Start();
  ASSERT_TRUE(h.RunToEnd());
  const std::vector<std::int32_t> all{Command(ModeBootLoader), Command(ModeGuiResources), Command(ModeSolution),
                                      Command(ModeBackupFile), Command(ModeFpga)};
  if (c.sent) {
    EXPECT_EQ(h.UploadCommands(), all);
    EXPECT_EQ(h.loop.ExitCode(), app::kExitUpdated);
    return;
  }
  EXPECT_EQ(h.UploadCommands(), std::vector<std::int32_t>(all.begin(), all.begin() + 3));
  EXPECT_EQ(h.HeldPn(), kSupportedPn);
  EXPECT_EQ(h.loop.ExitCode(), app::kExitSequenceStopped);
  EXPECT_EQ(h.form->runReason.rfind("stopped at stage 4 of 5 (System Info): backup.dmp ", 0), 0u) << h.form->runReason;
  if (!c.ownPn) {
    EXPECT_TRUE(h.Logged(std::string("backup.dmp holds the System Info of ") + kOtherPn + ", the scanner is " +
                         kSupportedPn + ": nothing sent"));
  }
}

INSTANTIATE_TEST_SUITE_P(Records, SystemInfoStage, ::testing::ValuesIn(kRecordCases),
                         [](const auto& p) { return std::string(p.param.name); });

// The manual uploads of the file, "update backup  file" and "default
// System Info", refuse another unit's record as well.
TEST(ManualSystemInfoUpload, RefusesAnotherUnitsRecord) {
  for (const int mode : {3, 4}) {
    GuardHarness h(false);
    auto& f = h.StartConnected();
    h.exeDir.Write("backup.dmp", RecordOf(h.scanner, kOtherPn));
    f.rgMode.SetItemIndex(mode);
    f.btnUpload.Click();
    h.loop.RunFor(5000);
    EXPECT_TRUE(h.UploadCommands().empty()) << mode;
    EXPECT_TRUE(h.HasWarningBox()) << mode;
    EXPECT_TRUE(h.Logged(std::string("backup.dmp holds the System Info of ") + kOtherPn + ", the scanner is " +
                         kSupportedPn + ": nothing sent"));
  }
}

// ---- exit codes that tell the truth ----

TEST(RunResult, StageWhoseFileCannotBeOpenedEndsTheRunWithFive) {
  GuardHarness h(true);
  h.scanner.SetObserver([&](const sim::Event& e) {
    if (e.kind == EventKind::UploadEnd && e.command == Command(ModeSolution)) fs::remove(h.DataFile("backup.dmp"));
  });
  h.Start();
  ASSERT_TRUE(h.RunToEnd());
  // The sequence goes on past the stage, as it always has ...
  EXPECT_EQ(h.UploadCommands(), (std::vector<std::int32_t>{Command(ModeBootLoader), Command(ModeGuiResources),
                                                           Command(ModeSolution), Command(ModeFpga)}));
  EXPECT_TRUE(h.Logged(kDoneLine));
  // ... but the run does not claim an update it did not make.
  EXPECT_EQ(h.loop.ExitCode(), app::kExitSequenceStopped);
  EXPECT_EQ(h.form->runReason.rfind("stage 4 of 5 (System Info) was not sent: can't open backup.dmp: ", 0), 0u)
      << h.form->runReason;
}

TEST(RunResult, LostLinkNamesTheStage) {
  GuardHarness h(true);
  h.scanner.SetObserver([&](const sim::Event& e) {
    if (e.kind == EventKind::UploadEnd && e.command == Command(ModeGuiResources)) {
      h.scanner.Configure([](sim::Options& o) { o.silent = true; });
    }
  });
  auto& f = h.Start();
  ASSERT_TRUE(h.loop.RunUntil([&] { return f.updateStage == ModeGuiResources && f.Timer2.Enabled(); }));
  h.usb->Remove();
  ASSERT_TRUE(h.RunToEnd());
  EXPECT_EQ(h.loop.ExitCode(), app::kExitSequenceStopped);
  EXPECT_EQ(f.runReason, "stopped at stage 2 of 5 (GUI resources): the USB link was lost");
}

TEST(RunResult, CompletedRunHasNoReason) {
  GuardHarness h(true);
  h.Start();
  ASSERT_TRUE(h.RunToEnd());
  EXPECT_EQ(h.loop.ExitCode(), app::kExitUpdated);
  EXPECT_EQ(h.form->runReason, "");
  EXPECT_EQ(CopiesIn(h.DataFile("backups/QV47-02HCAG-000001")).size(), 1u);
}

// ---- silent means unattended ----

// A stop in silent mode shows no box: nobody would answer it.
TEST(Unattended, SilentStopShowsNoBox) {
  GuardHarness h(true);
  h.sequenceStallLimitMs = 5000;
  h.scanner.SetObserver([&](const sim::Event& e) {
    if (e.kind == EventKind::UploadEnd && e.command == Command(ModeBootLoader)) {
      h.scanner.Configure([](sim::Options& o) { o.silent = true; });
    }
  });
  h.Start();
  ASSERT_TRUE(h.RunToEnd());
  EXPECT_EQ(h.loop.ExitCode(), app::kExitSequenceStopped);
  EXPECT_TRUE(h.Logged("no answer from the scanner: the update stopped at stage 1 of 5 (boot loader)"));
  EXPECT_TRUE(h.dialogs.Messages().empty());
  EXPECT_TRUE(h.dialogs.Unattended());
}

// Every box of a silent run takes its default answer, whatever a script
// (an operator) would have said.
TEST(Unattended, BoxesTakeTheirDefaultAnswer) {
  GuardHarness h(true);
  h.scanner.SetPartNumber("QV47-02HCAG_000001");  // malformed: the unit-type dialog
  h.workDir.Touch("gui_test");
  h.dialogs.AnswerUnitType({ui::kModalOk, 7});
  h.dialogs.AnswerMessage(ui::IDYES);
  auto& f = h.Start();
  EXPECT_EQ(f.MessageBox("question", "caption", ui::MsgIcon::Question, ui::MsgButtons::YesNo), ui::IDNO);
  ASSERT_TRUE(h.RunToEnd(20000));
  EXPECT_EQ(h.dialogs.UnitTypeShowings(), 1);
  EXPECT_TRUE(h.UploadCommands().empty());
  EXPECT_EQ(h.loop.ExitCode(), app::kExitUnitRefused);
}

}  // namespace
}  // namespace nimbrel::testing
