// The upload step: one upload of the "Mode" selection with its settling
// pause, its skip rules, its file sources, the wait for its sends and the
// end of the step.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "app/TfrmMain.h"
#include "platform/Files.h"
#include "unit/BackupPatch.h"

namespace nimbrel::app {

using namespace update;

namespace {

// A calibration data set: 1684 x 2216 pixels of 12 bytes and a 32-byte
// trailer. Anything shorter is not one.
constexpr std::uint64_t kCalibrationSize = 1684ull * 2216ull * 12ull + 32ull;

// The staging buffer holds the 512-byte upload header in front of the
// padded payload.
constexpr std::uint64_t kLargestPayload = kLargeBufferSize - 512;

constexpr std::int32_t kBootLoaderCurrent = 0x01000000;

}  // namespace

void TfrmMain::rgModeClick(TControl*) {
  if (rgMode.ItemIndex() != -1) btnUpload.SetEnabled(true);
}

void TfrmMain::UploadEmbedded(PayloadSlot slot) {
  char line[32];
  std::snprintf(line, sizeof line, "upload::%d", slot);
  LogLine(line);

  std::string name;
  const char* variantLine = nullptr;
  if (slot == ModeFpga) {
    const FpgaVariant variant = ChooseFpgaVariant(rgStepMotor.ItemIndex(), rgFTheta.ItemIndex());
    name = variant.imageName;
    variantLine = variant.logLine;
  } else if (slot >= 0 && slot < kPayloadSlots) {
    name = PayloadCatalogue[static_cast<std::size_t>(slot)].imageName;
  }
  auto [payload, length] = LoadEmbeddedPayload(name);
  if (variantLine) LogLine(variantLine);
  SendUpload(static_cast<std::int32_t>(CommandCode(slot)), std::move(payload), static_cast<std::int64_t>(length));
}

bool TfrmMain::UploadFromFile(UploadMode mode, const std::string& path) {
  // Anything but a regular file counts as missing; a FIFO in particular is
  // never opened, as it would hold the UI thread until a writer came.
  platform::RegularFile file = platform::RegularFile::Open(path, platform::RegularFile::Access::Read);
  if (!file) {
    trace().Debugf("upload file %s: %s\n", path.c_str(), file.Error().c_str());
    // The step goes on without its upload; the stage counts as not sent.
    if (updateStage != -1 && stageShortfall.empty()) {
      stageShortfall = DescribeStageNow() + " was not sent: can't open " + platform::BaseName(path) + ": " + file.Error();
    }
    MessageBox("can't find file", kApplicationTitle, ui::MsgIcon::None);
    return false;
  }
  const std::uint64_t length = file.Length();
  // Refused before it is read: the file could not be staged anyway.
  if (length > kLargestPayload) {
    stepRefusal = "file too large to upload: " + std::to_string(length) + " bytes, at most " +
                  std::to_string(kLargestPayload);
    LogLine(stepRefusal);
    MessageBox("file is too large to upload", "check file", ui::MsgIcon::Error);
    return false;
  }

  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[length > 0 ? length : 1]);
  // Exactly the length taken above: a file that shrank meanwhile is not
  // sent with bytes it no longer has.
  if (!file.ReadAt(0, buffer.get(), static_cast<std::size_t>(length))) {
    stepRefusal = "can't read " + platform::BaseName(path) + ": " + file.Error();
    LogLine(stepRefusal);
    MessageBox("can't read file", "check file", ui::MsgIcon::Error);
    return false;
  }
  file.Close();

  if (mode == ModeBackupFile && platform::BaseName(path) == unit::kBackupFileName) {
    // A record too short for the fields the patches write is not sent:
    // padding it with zeros would write zero motor parameters into the
    // scanner.
    if (length < unit::kStandardPatchSize) {
      stepRefusal = std::string(unit::kBackupFileName) + " is too short for a System Info record: " +
                    std::to_string(length) + " bytes, at least " + std::to_string(unit::kStandardPatchSize);
      LogLine(stepRefusal);
      MessageBox("backup.dmp is too short for a System Info record", "check file", ui::MsgIcon::Error);
      return false;
    }
    // Only the unit's own record goes back to it: a record of another unit
    // would give this one that unit's identity and motor parameters.
    protocol::Frame head{};
    std::copy_n(buffer.get(), std::min<std::uint64_t>(length, head.size()), head.begin());
    const unit::PnField recordPn = unit::PnField::FromRecord(head);
    if (recordPn.Text() != greetingPn.Text()) {
      stepRefusal = std::string(unit::kBackupFileName) + " holds the System Info of " + recordPn.Text() +
                    ", the scanner is " + greetingPn.Text() + ": nothing sent";
      LogLine(stepRefusal);
      MessageBox(stepRefusal, "check file", ui::MsgIcon::Warning);
      return false;
    }
    const std::span<std::uint8_t> record(buffer.get(), length);
    if (!PatchHardwareOptions(record) || !FixSaehanDriveCode(record)) {
      stepRefusal = std::string(unit::kBackupFileName) + " is too short for a System Info record";
      MessageBox("backup.dmp is too short for a System Info record", "check file", ui::MsgIcon::Error);
      return false;
    }
    recordSent.assign(record.begin(), record.end());
  }
  return SendUpload(static_cast<std::int32_t>(CommandCode(mode)), std::move(buffer),
                    static_cast<std::int64_t>(length));
}

int TfrmMain::CheckCalibrationFile(const std::string& path) {
  const auto length = platform::FileLength(path);
  if (!length || *length == 0) return -1;
  return *length >= kCalibrationSize ? 1 : 0;
}

void TfrmMain::btnUploadClick(TControl* Sender) {
  if (!unitSupported) return;
  // The sequence asked before its first stage.
  if (Sender && RefuseStandInImages()) return;
  if (Sender) updateStage = -1;
  const int mode = rgMode.ItemIndex();
  // A step of the sequence that was started over during its pauses ends
  // there: the new sequence runs its own steps.
  const std::int32_t run = sequenceRun;
  // A step whose window closes meanwhile ends too.
  const auto superseded = [&] { return (!Sender && sequenceRun != run) || closing; };
  stepRefusal.clear();

  for (int i = 0; i < 10; ++i) {
    loop().ProcessMessages();
    loop().Sleep(50);
  }
  if (superseded()) return;

  switch (mode) {
    case ModeBootLoader:
      if (scannerVersion >= kBootLoaderCurrent) {
        LogLine("loader is not changed(skip)");
        PublishStage(updateStage, "skipped");
      } else {
        UploadEmbedded(ModeBootLoader);
      }
      // backup.dmp: the scanner's record with the standard values, for the
      // System Info stage to send. Without it the sequence goes no further:
      // its System Info stage would send an old record, or none.
      if (btnBackupClick(nullptr)) {
        btnPatchClick(nullptr);
      } else {
        stepRefusal = backupError;
        if (Sender) MessageBox(backupError, kApplicationTitle, ui::MsgIcon::Warning);
      }
      break;
    case ModeGuiResources:
      if (MarkerExists("skip_gui") || MarkerExists("skip_gui.txt")) {
        LogLine("skip update GUI");
        PublishStage(updateStage, "skipped");
      } else if (rgSolution.ItemIndex() != 0) {
        LogLine("skip update gui resource for Demo mode");
        PublishStage(updateStage, "skipped");
      } else {
        UploadEmbedded(ModeGuiResources);
      }
      break;
    case ModeSolution:
      UploadEmbedded(SolutionSlot(rgSolution.ItemIndex()));
      break;
    case ModeBackupFile:
    case ModeDefaultSystemInfo:
      UploadFromFile(ModeBackupFile, platform::JoinPath(paths().DataDir(), unit::kBackupFileName));
      break;
    case ModeFpga:
      UploadEmbedded(ModeFpga);
      break;
    case ModeCalibration: {
      const auto path = dialogs().OpenFile(OD);
      if (!path) return;
      if (CheckCalibrationFile(*path) <= 0) {
        MessageBox("calibration file size is not valid", "check file", ui::MsgIcon::Error);
        return;
      }
      if (UploadFromFile(ModeCalibration, *path)) {
        MessageBox("uploading calibration data needs  about 1 minutes\ncheck progressing with LCD in Scanner",
                   "please wait", ui::MsgIcon::Information);
      }
      break;
    }
    default:
      break;
  }

  // Only a link that is up can still complete a send: the wait also ends
  // when the link went away before the upload was handed to it, when no
  // completion will ever come.
  // Bytes that stop moving for the stall limit end the wait and the run.
  std::int64_t sentSeen = uploadSent;
  std::int64_t movedAt = loop().NowMs();
  while (pendingSends > 0 && LinkUp() && !superseded()) {
    loop().Sleep(100);
    loop().ProcessMessages();
    // The link's own watch may have ended the run meanwhile: its failure is
    // the one named, once.
    if (superseded() || !LinkUp()) break;
    RefreshUploadProgress();
    if (uploadSent != sentSeen) {
      sentSeen = uploadSent;
      movedAt = loop().NowMs();
    } else if (StallExpired(movedAt)) {
      char what[96];
      std::snprintf(what, sizeof what, "the scanner took no data for %d s", StallLimitMs() / 1000);
      LinkFailed(what);
      break;
    }
  }
  // The link went before the scanner took all of the upload: the step goes
  // on as before (the verification phase finds out what the scanner has),
  // but the stage is not reported as uploaded.
  const bool cutOff = uploadTotal_ > 0 && uploadSent < uploadTotal_;
  if (cutOff) {
    trace().Debug("upload cut off: " + std::to_string(uploadSent.load()) + " of " + std::to_string(uploadTotal_) +
                  " bytes taken");
  }
  EndUploadProgress();
  if (superseded()) return;
  // Inside the sequence a refused step ends it, once its sends are done.
  if (!Sender && updateStage != -1 && !stepRefusal.empty()) {
    StopSequence(stepRefusal, true);
    return;
  }
  LogLine("verify data");

  if (updateStage == -1) {
    LogLine("to update System, please reset power switch of Scanner");
    SendEndOfSession();
    usb->SetActive(false);
  } else {
    replyCount = 0;
    // The scanner takes the new data in before it is asked anything.
    loop().Sleep(1500);
    replyDue = true;
    Timer2.SetInterval(500);
    BeginVerification(!cutOff);
    Timer2Timer(nullptr);
  }
}

}  // namespace nimbrel::app
