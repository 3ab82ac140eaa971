// The dry run of "update": what the update would send, stage by stage, which
// skip rules apply and why, the FPGA variant and the System Info fields the
// two patches would change; worked out from the greeting and a fresh System
// Info answer, without writing anything to the scanner or beside the program.

#include <cstdio>
#include <cstring>

#include "app/TfrmMain.h"
#include "platform/Text.h"
#include "unit/BackupPatch.h"

namespace nimbrel::app {

using namespace protocol;
using namespace update;
using nlohmann::json;

// Declared here and used to compare two System Info records; each entry it returns has "field",
// "old" and "new" members, and its size is the count of changed fields.
json SystemInfoChanges(const std::vector<std::uint8_t>& before, const std::vector<std::uint8_t>& after);

namespace {

// Scanner versions at or above this skip the boot loader stage; the manual upload step uses the
// same threshold.
constexpr std::int32_t kBootLoaderCurrent = 0x01000000;
// The wait is polled in 100 ms sleeps, so this allows about 50 polls for the answer.
constexpr int kDryRunAnswerWaitMs = 5000;

// Always prints eight uppercase hex digits after "0x", for example 255 becomes "0x000000FF". That
// is 10 characters plus the terminator, so it fits in 16.
std::string Hex32(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

// The checksum the upload header of the payload carries.
std::uint32_t HeaderChecksum(std::int32_t command, const std::uint8_t* payload, std::size_t size) {
  // Unsigned arithmetic, so the sum wraps modulo 2^32. The magic value, the command and the size
  // all count before any payload byte.
  std::uint32_t sum = kMagicCDb + static_cast<std::uint32_t>(command) + static_cast<std::uint32_t>(size);
  std::size_t i = 0;
  // Whole 32-bit words are added in the byte order LoadU32 reads.
  for (; i + 4 <= size; i += 4) sum += LoadU32(payload + i);
  // A tail of 1 to 3 bytes is zero-padded into one last word. For example, with size 6 the word at
  // offset 0 is added, then bytes 4 and 5 followed by two zero bytes.
  if (i < size) {
    std::uint8_t tail[4] = {0, 0, 0, 0};
    std::memcpy(tail, payload + i, size - i);
    sum += LoadU32(tail);
  }
  return sum;
}

// Strings are shown in quotes and other values as JSON text, so "abc" prints as "abc" with its
// quotes and 12 prints as 12.
std::string ValueText(const json& v) { return v.is_string() ? "\"" + v.get<std::string>() + "\"" : v.dump(); }

}  // namespace

// Returns false only when this is not a dry run, so the caller goes on with the real update. Every
// other path returns true, and the caller then stops.
bool TfrmMain::DryRunUpdate() {
  if (!env_.dryRun) return false;
  // The System Info once more, as the verification phase asks for it.
  replyCount = 0;
  // These are the same three calls the verification phase makes in Timer2Timer.
  PrepareRequest(CommandSystemInfo, FrameView(sysInfoRequestFrame));
  FrameView(sysInfoRequestFrame).setValue(512);
  SendChunked(sysInfoRequestFrame.data(), 512);
  const std::int64_t from = loop().NowMs();
  // ProcessMessages lets the reply handling raise replyCount while the loop waits. A closing
  // window also ends the wait.
  while (replyCount < 1 && !closing && loop().NowMs() - from < kDryRunAnswerWaitMs) {
    loop().Sleep(100);
    loop().ProcessMessages();
  }
  // A closing window leaves without setting a run result or writing any plan.
  if (closing) return true;
  if (replyCount < 1) {
    runResult = kExitSequenceStopped;
    runReason = "dry run: no System Info answer from the scanner";
    LogLine(runReason);
    if (silentState > 0) EndSilentRun();
    return true;
  }
  // The patches below each work on their own copies, so this record stays as received and can be
  // compared against them.
  const std::vector<std::uint8_t> received(systemInfoCopy.begin(), systemInfoCopy.end());

  json stages = json::array();
  std::vector<std::string> lines{"dry run: the plan of the update"};
  // A skip reason wins over everything else. A null payload then means "not run" with the image
  // reported missing. Otherwise the stage is "planned" with its header checksum. The index is
  // 0-based and is shown plus one.
  const auto planStage = [&](int index, std::int32_t command, const std::string& image, const std::uint8_t* payload,
                             std::size_t size, const std::string& skipWhy) {
    StageRecord& r = stageRecords[static_cast<std::size_t>(index)];
    json s = {{"stage", r.stage}, {"index", index + 1}, {"name", r.name}};
    char line[256];
    if (!skipWhy.empty()) {
      r.result = "skipped";
      s["skip"] = skipWhy;
      // snprintf cuts off any line longer than 255 characters.
      std::snprintf(line, sizeof line, "  stage %d of 5 (%s): skipped: %s", index + 1, r.name, skipWhy.c_str());
    } else if (!payload) {
      r.result = "not run";
      s["missing"] = image;
      std::snprintf(line, sizeof line, "  stage %d of 5 (%s): %s is missing", index + 1, r.name, image.c_str());
    } else {
      r.result = "planned";
      r.command = command;
      r.size = static_cast<std::int64_t>(size);
      r.checksum = HeaderChecksum(command, payload, size);
      s["image"] = image;
      s["command"] = Hex32(static_cast<std::uint32_t>(command));
      s["size"] = size;
      s["checksum"] = Hex32(r.checksum);
      std::snprintf(line, sizeof line, "  stage %d of 5 (%s): %s, command 0x%08X, %zu bytes, checksum 0x%08X",
                    index + 1, r.name, image.c_str(), static_cast<unsigned>(command), size, r.checksum);
    }
    stages.push_back(s);
    lines.emplace_back(line);
  };
  // A skipped stage never loads its image. A missing image becomes a "not run" stage here instead
  // of letting ResourceNotFound leave the dry run.
  const auto planImage = [&](int index, PayloadSlot slot, const std::string& name, const std::string& skipWhy) {
    if (!skipWhy.empty()) return planStage(index, 0, name, nullptr, 0, skipWhy);
    try {
      auto [payload, length] = LoadEmbeddedPayload(name);
      planStage(index, static_cast<std::int32_t>(CommandCode(slot)), name, payload.get(), length, {});
    } catch (const ResourceNotFound&) {
      planStage(index, 0, name, nullptr, 0, {});
    }
  };
  // Indexing kOrder and kNames by i requires stageRecords to hold no more than five entries.
  for (std::size_t i = 0; i < stageRecords.size(); ++i) {
    constexpr std::array<std::int32_t, 5> kOrder{ModeBootLoader, ModeGuiResources, ModeSolution, ModeBackupFile,
                                                 ModeFpga};
    constexpr std::array<const char*, 5> kNames{"boot loader", "GUI resources", "solution", "System Info", "FPGA"};
    stageRecords[i] = StageRecord{kOrder[i], kNames[i]};
  }

  // Stage 1: the boot loader, by the scanner's version.
  char why[160];
  // The reason text is always built, but it is passed on only when the version check below skips
  // the stage.
  std::snprintf(why, sizeof why, "the scanner's loader is current (version 0x%08X, 0x%08X or later)",
                static_cast<unsigned>(scannerVersion), static_cast<unsigned>(kBootLoaderCurrent));
  // For example, version 0x01000002 is skipped, while 0x00FF0000 is planned.
  planImage(0, ModeBootLoader, PayloadCatalogue[ModeBootLoader].imageName,
            scannerVersion >= kBootLoaderCurrent ? std::string(why) : std::string());
  // Stage 2: the GUI resources, by the markers and the solution.
  std::string guiSkip;
  // The checks run in the same order as the upload step's, and only the first matching reason is
  // reported.
  if (MarkerExists("skip_gui")) {
    guiSkip = "the marker file skip_gui is present";
  } else if (MarkerExists("skip_gui.txt")) {
    guiSkip = "the marker file skip_gui.txt is present";
  } else if (rgSolution.ItemIndex() != 0) {
    guiSkip = "the solution is not \"normal\"";
  }
  planImage(1, ModeGuiResources, PayloadCatalogue[ModeGuiResources].imageName, guiSkip);
  // Stage 3: the solution of the selected variant.
  const PayloadSlot solution = SolutionSlot(rgSolution.ItemIndex());
  // The solution stage is never skipped.
  planImage(2, solution, PayloadCatalogue[static_cast<std::size_t>(solution)].imageName, {});

  // Stage 4: the scanner's record with the standard values, then the
  // hardware options; the log stays as it is meanwhile.
  std::vector<std::uint8_t> standard = received;
  std::vector<std::uint8_t> patched;
  muteLog_ = true;
  const bool standardOk = PatchStandardValues(standard);
  // Patched starts from the standard record, so the hardware-option diff further down shows only
  // that patch's own changes.
  patched = standard;
  // The && short-circuits: FixSaehanDriveCode does not run if PatchHardwareOptions fails.
  const bool optionsOk = PatchHardwareOptions(patched) && FixSaehanDriveCode(patched);
  muteLog_ = false;
  // The planned size and checksum are those of the fully patched record. A failure of either patch
  // makes the stage "not run".
  if (standardOk && optionsOk) {
    planStage(3, static_cast<std::int32_t>(CommandCode(ModeBackupFile)), std::string(unit::kBackupFileName) + " (patched)",
              patched.data(), patched.size(), {});
  } else {
    planStage(3, 0, unit::kBackupFileName, nullptr, 0, {});
  }

  // Stage 5: the FPGA variant of the options.
  const FpgaVariant variant = ChooseFpgaVariant(rgStepMotor.ItemIndex(), rgFTheta.ItemIndex());
  planImage(4, ModeFpga, variant.imageName, {});
  // An index outside the group, such as -1 when nothing is selected, gives "none".
  const auto item = [](const ui::TRadioGroup& g) {
    const int i = g.ItemIndex();
    return i >= 0 && i < static_cast<int>(g.Items().size()) ? g.Items()[static_cast<std::size_t>(i)] : std::string("none");
  };
  const std::string stepMotor = item(rgStepMotor);
  const std::string fTheta = item(rgFTheta);
  lines.push_back("  FPGA variant " + std::to_string(variant.digit) + " (" + variant.imageName + "), chosen by step motor \"" +
                  stepMotor + "\" and f-" + std::string(platform::kTheta) + " \"" + fTheta + "\"");

  // The diff runs first from received to standard, then from standard to patched, so each field
  // change is listed under the patch that made it.
  const json standardChanges = SystemInfoChanges(received, standard);
  const json optionChanges = SystemInfoChanges(standard, patched);
  const auto listChanges = [&](const char* title, const json& changes) {
    lines.push_back(std::string("  ") + title + ": " + std::to_string(changes.size()) + " fields");
    for (const auto& c : changes) {
      lines.push_back("    " + c["field"].get<std::string>() + ": " + ValueText(c["old"]) + " -> " +
                      ValueText(c["new"]));
    }
  };
  listChanges("System Info, standard patch", standardChanges);
  listChanges("System Info, hardware-option patch", optionChanges);

  // The plan goes to the log (standard output, the window, the log file)
  // line by line, and whole as one event.
  for (const std::string& line : lines) LogLine(line);
  RunEvent plan;
  plan.type = RunEventType::Plan;
  // The event carries the two option texts converted from CP949 to UTF-8, while the log lines keep
  // them as they stand.
  plan.data = {{"stages", stages},
               {"fpga", {{"variant", variant.digit},
                         {"image", variant.imageName},
                         {"stepMotor", platform::Cp949ToUtf8(stepMotor)},
                         {"fTheta", platform::Cp949ToUtf8(fTheta)}}},
               {"standardPatch", standardChanges},
               {"hardwareOptionPatch", optionChanges}};
  events().Publish(std::move(plan));
  recordReceived = received;
  recordSent = patched;

  LogLine("dry run: nothing was sent to the scanner but the System Info requests");
  // Ends the session and turns the link off, as a manual upload outside the sequence does.
  SendEndOfSession();
  usb->SetActive(false);
  // A completed dry run reports the updated exit code with an empty reason.
  runResult = kExitUpdated;
  runReason.clear();
  if (silentState > 0) EndSilentRun();
  return true;
}

}  // namespace nimbrel::app
