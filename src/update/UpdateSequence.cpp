// The automatic update sequence: the start conditions of "update", the
// locking of the option groups, the verification phase (Timer2) and the
// stage change (Timer1) across the scanner's resets.

#include <array>
#include <cstdio>

#include "app/TfrmMain.h"
#include "nimbrel_images/ImageStore.h"
#include "unit/PartNumber.h"

namespace nimbrel::app {

using namespace protocol;
using namespace update;

namespace {

struct StageName {
  std::int32_t stage;
  const char* name;
};
// The stages in the order they run; "default System Info" is not one.
constexpr std::array<StageName, 5> kStages{{
    {ModeBootLoader, "boot loader"},
    {ModeGuiResources, "GUI resources"},
    {ModeSolution, "solution"},
    {ModeBackupFile, "System Info"},
    {ModeFpga, "FPGA"},
}};

// The stage's place in the order (from 1), the number of stages and its
// name, put together by `format`; empty for a value that is no stage.
std::string FormatStage(std::int32_t stage, const char* format) {
  for (std::size_t i = 0; i < kStages.size(); ++i) {
    if (kStages[i].stage != stage) continue;
    char text[64];
    std::snprintf(text, sizeof text, format, i + 1, kStages.size(), kStages[i].name);
    return text;
  }
  return {};
}

// "stage 3 of 5 (solution)".
std::string DescribeStage(std::int32_t stage) {
  const std::string text = FormatStage(stage, "stage %zu of %zu (%s)");
  return text.empty() ? "stage " + std::to_string(stage) : text;
}

// "stage 3 of 5: solution".
std::string StageCaption(std::int32_t stage) { return FormatStage(stage, "stage %zu of %zu: %s"); }

constexpr std::int32_t kVerificationAnswers = 4;

}  // namespace

void TfrmMain::btnAutoUploadClick(TControl* Sender) {
  // 1.
  if (!unitSupported) return;
  if (DryRunUpdate()) return;

  // 2. The version question.
  if (!(updaterVersion > scannerVersion) && !FactoryMarkerExists() && silentState < 1) {
    if (MessageBox("the version of updater is not higher than the scanner\nif you want to proceed, click 'yes' please",
                   "lower version", ui::MsgIcon::Information, ui::MsgButtons::YesNo) != ui::IDYES) {
      return;
    }
  }

  // 3. The part-number check; silent mode does not skip the dialog.
  if (unit::ClassifyPn(greetingPn) != unit::PnClass::Regular && !FactoryMarkerExists()) {
    if (!ChooseUnitType()) {
      // Nobody is left to press "update" again: an unattended run ends.
      if (!Sender && silentState > 0) {
        SetRunResult(kExitUnitRefused, "the unit-type dialog was cancelled for " + greetingPn.Text());
        EndSilentRun();
      }
      return;
    }
  }

  // Before anything is sent: stand-in images go to the simulator only.
  if (RefuseStandInImages()) return;

  // A sequence already under way is superseded: its timers would otherwise
  // run its next stage in the middle of this one's.
  ++sequenceRun;
  Timer1.SetEnabled(false);
  Timer2.SetEnabled(false);
  stageShortfall.clear();
  linkFailureNamed = false;
  // Until the last stage has run.
  SetRunResult(kExitSequenceStopped, "stopped at " + DescribeStage(ModeBootLoader) + ": the update did not reach its end");

  // 4.-8.
  rgFPGA.SetEnabled(false);
  updateStage = ModeBootLoader;
  rgMode.SetItemIndex(ModeBootLoader);
  WriteRegister(265, 0);
  for (TControl* group : std::array<TControl*, 7>{&rgStepMotor, &rgFTheta, &rgAGDoor, &rgLOT, &rgMainBoard,
                                                   &rgPowerBoard, &rgROHSLCD}) {
    group->SetEnabled(false);
  }

  // 9.
  RunSequenceStep();
}

void TfrmMain::RunSequenceStep() {
  const std::int32_t run = sequenceRun;
  const std::int32_t phases = verificationPhases;
  const std::int32_t stage = updateStage;
  PublishStage(updateStage, "started");
  const std::int32_t stops = sequenceStops;
  try {
    btnUploadClick(nullptr);
  } catch (const ResourceNotFound&) {
    // The error box follows from the loop's error handler.
    if (sequenceRun == run) StopSequence("an image is missing", false);
    throw;
  }
  // A step that ended without its verification phase (the scanner went away
  // or was not identified again after a reopened link) leaves nothing that
  // would ever lead to the next stage.
  if (sequenceRun == run && verificationPhases == phases && updateStage == stage && !closing &&
      sequenceStops == stops) {
    StopSequence("the scanner went away", true);
  }
}

void TfrmMain::BeginVerification(bool whole) {
  ++verificationPhases;
  verifyRepliesSeen = replyCount;
  verifyProgressAt = loop().NowMs();
  if (whole) PublishStage(updateStage, "uploaded");
}

void TfrmMain::Timer2Timer(TControl*) {
  // 1.
  Timer2.SetEnabled(false);
  // 2.
  const std::int32_t replies = replyCount;
  if (replies >= kVerificationAnswers) {
    PublishStage(updateStage, "verified");
    Timer1.SetInterval(500);
    Timer1.SetEnabled(true);
    return;
  }
  // A scanner that stays silent (it did not come back from a restart, its
  // link is gone) would otherwise keep the phase ticking for ever.
  if (replies != verifyRepliesSeen) {
    verifyRepliesSeen = replies;
    verifyProgressAt = loop().NowMs();
  } else if (StallExpired(verifyProgressAt)) {
    StopSequence("no answer from the scanner", true);
    return;
  }
  RefreshUpdateProgress("waiting for the scanner's answers " + std::to_string(replies) + " of " +
                        std::to_string(kVerificationAnswers));
  // 3. One request at a time: the next goes once the last was answered.
  if (replyDue) {
    replyDue = false;
    PrepareRequest(CommandSystemInfo, FrameView(sysInfoRequestFrame));
    FrameView(sysInfoRequestFrame).setValue(512);
    SendChunked(sysInfoRequestFrame.data(), 512);
  }
  // 4.
  Timer2.SetEnabled(true);
}

void TfrmMain::Timer1Timer(TControl*) {
  const std::int32_t run = sequenceRun;
  // 1.
  Timer1.SetEnabled(false);
  // 2., 3. The scanner may have restarted with its new firmware.
  if (!usb->Active() && updateStage != ModeFpga) usb->SetActive(true);
  if (!usb->Active() && updateStage != ModeFpga) {
    PublishStage(updateStage, "stopped");
    lblStatus.SetCaption("stopped at " + StageCaption(updateStage) + ": can't connect to a Scanner with USB");
    MessageBox("can't connect to a Scanner with USB", kApplicationTitle, ui::MsgIcon::None);
    SetRunResult(kExitSequenceStopped, StoppedAt("USB could not be reopened"));
    if (silentState > 0) EndSilentRun();
    return;
  }
  // 4.
  const std::int64_t waitFrom = loop().NowMs();
  if (!sessionOpen && updateStage != ModeFpga) RefreshUpdateProgress("waiting for the scanner to come back");
  while (!sessionOpen && !closing && updateStage != ModeFpga && sequenceRun == run) {
    if (StallExpired(waitFrom)) {
      StopSequence("no session with the scanner", true);
      return;
    }
    loop().Sleep(100);
    loop().ProcessMessages();
  }
  // 5.
  for (int i = 0; i < 10; ++i) {
    loop().Sleep(100);
    loop().ProcessMessages();
  }
  // 6.
  if (closing || sequenceRun != run) return;

  // 7.
  switch (updateStage) {
    case ModeBootLoader:
    case ModeGuiResources:
    case ModeSolution:
      ++updateStage;
      rgMode.SetItemIndex(updateStage);
      RunSequenceStep();
      break;
    case ModeBackupFile:
    case ModeDefaultSystemInfo:
      updateStage = ModeFpga;
      rgMode.SetItemIndex(ModeFpga);
      RunSequenceStep();
      break;
    case ModeFpga:
      updateStage = -1;
      LogLine("update bootloader, gui resources, solution, FPGA done");
      LogLine("to update System, please reset power switch of Scanner");
      SendEndOfSession();
      if (stageShortfall.empty()) {
        SetRunResult(kExitUpdated, "");
        lblStatus.SetCaption("update complete: switch the scanner off and on");
      } else {
        SetRunResult(kExitSequenceStopped, stageShortfall);
        lblStatus.SetCaption(stageShortfall);
      }
      usb->SetActive(false);
      rgFPGA.SetEnabled(true);
      break;
    default:
      break;
  }
}

std::string TfrmMain::UploadCaption() const {
  if (updateStage != -1) {
    const std::string caption = StageCaption(updateStage);
    if (!caption.empty()) return caption;
  }
  const int mode = rgMode.ItemIndex();
  if (mode >= 0 && mode < static_cast<int>(rgMode.Items().size())) return rgMode.Items()[static_cast<std::size_t>(mode)];
  return "upload";
}

std::string TfrmMain::SequenceStageText() const {
  return updateStage == -1 ? std::string() : DescribeStage(updateStage);
}

void TfrmMain::StopSequence(const std::string& reason, bool box) {
  // Whatever of this sequence still waits ends at its next look.
  ++sequenceRun;
  Timer1.SetEnabled(false);
  Timer2.SetEnabled(false);
  ++sequenceStops;
  SetRunResult(kExitSequenceStopped, StoppedAt(reason));
  const std::string line = reason + ": the update stopped at " + DescribeStage(updateStage);
  PublishStage(updateStage, "stopped");
  lblStatus.SetCaption("stopped at " + StageCaption(updateStage) + ": " + reason);
  LogLine(line);
  if (box && silentState < 1) MessageBox(line, kApplicationTitle, ui::MsgIcon::Warning);
  if (silentState > 0) EndSilentRun();
}

bool TfrmMain::RefuseStandInImages() {
  if (env_.allowStandInImages || !images::HoldsStandIns()) return false;
  const bool overUsb = usb && usb->Active();
  const std::string product = overUsb ? usb->ProductText() : std::string();
  if (overUsb && product == kSimulatorProduct) return false;
  const std::string why = overUsb ? "the scanner (\"" + product + "\") is not the simulator"
                                  : "the Ethernet link is for the simulator only";
  const std::string line = "this updater carries stand-in images, not the maker's: nothing sent, " + why;
  LogLine(line);
  if (silentState < 1) MessageBox(line, kApplicationTitle, ui::MsgIcon::Warning);
  SetRunResult(kExitStandInImages, "refused before stage 1 of 5 (boot loader): " + line);
  if (silentState > 0) EndSilentRun();
  return true;
}

std::string TfrmMain::DescribeStageNow() const { return DescribeStage(updateStage); }

std::string TfrmMain::StoppedAt(const std::string& why) const { return "stopped at " + DescribeStage(updateStage) + ": " + why; }

void TfrmMain::SetRunResult(int code, std::string reason) {
  runResult = code;
  runReason = code == kExitUpdated ? std::string() : std::move(reason);
}

}  // namespace nimbrel::app
