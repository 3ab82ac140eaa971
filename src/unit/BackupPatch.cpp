// The System Info backup (backup.dmp) and the patches applied to it.

#include "unit/BackupPatch.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "app/TfrmMain.h"
#include "platform/Files.h"
#include "platform/Resources.h"

namespace nimbrel::unit {

// Rows are indexed by lot row, and entry k of a row is motorParam k + 1; the patches below read
// row[6] for motorParam7, row[8] for motorParam9 and row[9] for motorParam10. Several rows hold
// the same values.
const std::array<StandardValues, 10> StandardValueTable{{
    // motorParam1 .. motorParam10
    {29, 18197, 2000, 3100, 220000000, 20000000, 10000000, 70000000, 15420, 98500000},   // "AA v1"
    {29, 18197, 2000, 3100, 220000000, 20000000, 10000000, 70000000, 15420, 98500000},   // "AA v2", screw
    {29, 32590, 6500, 8500, 320000000, 10000000, 12000000, 120000000, 2314, 176050000},  // "AB", wm 20mm
    {29, 17181, 3200, 4000, 280000000, 20000000, 19000000, 85000000, 2307, 169000000},   // "AC", ws 10mm(~AG)
    {10, 19200, 1700, 4000, 300000000, 20000000, 17000000, 50000000, 8224, 88000000},    // "AD", sst 10mm
    {29, 17181, 3200, 4000, 280000000, 20000000, 19000000, 85000000, 2307, 169000000},   // "AE"
    {29, 17181, 3200, 4000, 280000000, 20000000, 19000000, 85000000, 2307, 169000000},   // "AF"
    {29, 17181, 3200, 4000, 280000000, 20000000, 19000000, 95000000, 2307, 169000000},   // "AG"
    {29, 17181, 3200, 4000, 280000000, 20000000, 30000000, 95000000, 4355, 175000000},   // "AH", "AJ", ws 10mm(AH)
    {29, 17181, 3200, 4000, 280000000, 20000000, 30000000, 95000000, 61488, 175000000},  // SAEHAN
}};

}  // namespace nimbrel::unit

namespace nimbrel::app {

namespace {

using unit::SystemInfo;
using unit::SystemInfoView;

}  // namespace

int TfrmMain::LotRow() const {
  const int lot = rgLOT.ItemIndex();
  // Any selection outside 0 to kRowAH, including -1 for none, falls back to the AH row.
  return lot >= 0 && lot <= unit::kRowAH ? lot : unit::kRowAH;
}

bool TfrmMain::PatchStandardValues(std::span<std::uint8_t> bytes) {
  // Records shorter than kStandardPatchSize are refused before any field is written, so every
  // field set below lies inside the span.
  if (bytes.size() < unit::kStandardPatchSize) {
    LogLine("System Info record too short to patch: " + std::to_string(bytes.size()) + " bytes");
    return false;
  }
  const SystemInfo record(bytes);

  unit::ByteQuad infoVersion{}, toolVersion{};
  for (int i = 0; i < 4; ++i) {
    // Each version byte takes the low 8 bits of its resource number.
    infoVersion[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(platform::ResourceNumber(32768 + i));
    toolVersion[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(platform::ResourceNumber(32772 + i));
  }
  record.Set(SystemInfo::infoVersion, infoVersion);
  record.Set(SystemInfo::updaterVersion, toolVersion);

  record.Set(SystemInfo::vendor, "ZK.co ltd");
  record.Set(SystemInfo::model, "ZK Scanner");

  // A solution index other than 0 writes demo mode and clears both autotrim-off flags; index 0
  // changes the mode back to "normal" only when it was the demo mode, leaving other modes as they
  // are.
  if (rgSolution.ItemIndex() != 0) {
    record.Set(SystemInfo::unitMode, "_exdemo_");
    record.Set(SystemInfo::autotrimOff, 0);
    record.Set(SystemInfo::autotrimOff2, 0);
  } else {
    if (record.Get(SystemInfo::unitMode) == "_exdemo_") record.Set(SystemInfo::unitMode, "normal");
    record.Set(SystemInfo::autotrimOff, 1);
    record.Set(SystemInfo::autotrimOff2, 1);
    LogLine("disable autotrim");
  }

  // The parameter count and the fixed parameters are always overwritten, whatever the record held.
  record.Set(SystemInfo::paramCount, unit::kParamCount);
  for (std::size_t i = 0; i < unit::kFixedParamValues.size(); ++i) {
    record.Set(SystemInfo::fixedParams[i], unit::kFixedParamValues[i]);
  }

  const int r = LotRow();
  const unit::StandardValues& row = unit::StandardValueTable[static_cast<std::size_t>(r)];
  const std::int32_t mp7 = *record.Get(SystemInfo::motorParam7);
  const std::int32_t std7 = row[6];
  // Only values out of the drive's working range are replaced.
  if (mp7 != std7 && (mp7 < 20000000 || (r == unit::kRowAH && mp7 > 35000000))) {
    record.Set(SystemInfo::motorParam7, std7);
  }
  const std::int32_t mp10 = *record.Get(SystemInfo::motorParam10);
  // motorParam10 is only raised, and only for the AH row: 160,000,000 becomes 175,000,000, while a
  // larger value stays. motorParam1 is always set from the row.
  if (mp10 != row[9] && r == unit::kRowAH && mp10 < 169000000) record.Set(SystemInfo::motorParam10, row[9]);
  record.Set(SystemInfo::motorParam1, row[0]);

  const int unitType = rgFPGA.ItemIndex();
  // A unit type of 6 or more gets LCD type 2; lower indexes, and -1, get 1.
  record.Set(SystemInfo::lcdType, unitType >= 6 ? 2 : 1);

  const std::int32_t ftheta = *record.Get(SystemInfo::fThetaParam);
  // Above 6, an fTheta value outside 0 to 1000 becomes 485; at 6 or below, any value under 1000
  // becomes 100000. So type 6 takes LCD type 2 but the second fTheta rule.
  if (unitType > 6) {
    if (ftheta < 0 || ftheta > 1000) record.Set(SystemInfo::fThetaParam, 485);
  } else if (ftheta < 1000) {
    record.Set(SystemInfo::fThetaParam, 100000);
  }
  return true;
}

bool TfrmMain::PatchHardwareOptions(std::span<std::uint8_t> bytes) {
  if (bytes.size() < unit::kHardwarePatchSize) {
    LogLine("System Info record too short to patch: " + std::to_string(bytes.size()) + " bytes");
    return false;
  }
  const SystemInfo record(bytes);
  LogLine("pathcData2...");

  // The new ts code is written first; each option is then compared nibble by nibble against
  // connectTsCode, the code read when the unit was connected.
  const std::int32_t code = MakeTsCode();
  record.Set(SystemInfo::tsCode, code);
  trace().Debugf("old tsCode : 0x%09X", static_cast<unsigned>(connectTsCode));
  trace().Debugf("new tsCode : 0x%09X", static_cast<unsigned>(code));

  // changed gives 1 when the nibble at the given shift differs between the new code and the
  // connected one.
  auto changed = [&](int shift) { return unit::TsNibble(code, shift) != unit::TsNibble(connectTsCode, shift) ? 1 : 0; };
  const int stepChanged = changed(unit::tsbits::kStepMotor);
  const int mainChanged = changed(unit::tsbits::kBoardCode);
  const int rohsChanged = changed(unit::tsbits::kRohsLcd);
  const int trayChanged = changed(unit::tsbits::kTrayType);
  const int fthetaChanged = changed(unit::tsbits::kFTheta);
  trace().Debugf("changed[step %d/main %d/rohs %d/agdoor %d/ftheta %d", stepChanged, mainChanged, rohsChanged,
                 trayChanged, fthetaChanged);

  if (stepChanged) {
    LogLine("update stepmotor values as standvalue");
    // Clamping maps a selection of -1, or any out-of-range one, onto an entry of StepMotorRowMap,
    // which picks the table row.
    const int step = std::clamp(rgStepMotor.ItemIndex(), 0, static_cast<int>(unit::StepMotorRowMap.size()) - 1);
    const unit::StandardValues& row =
        unit::StandardValueTable[static_cast<std::size_t>(unit::StepMotorRowMap[static_cast<std::size_t>(step)])];
    // All motor parameters are replaced from that row, not only the ones that are out of range.
    for (std::size_t k = 0; k < unit::kMotorParams.size(); ++k) record.Set(unit::kMotorParams[k], row[k]);
  }

  // The ROHS LCD choice sets the LCD type on every patch: "No" gives 1, any other choice 2.
  record.Set(SystemInfo::lcdType, rgROHSLCD.ItemIndex() == unit::item::kNo ? 1 : 2);

  // Door values change only when the tray nibble changed: the AG tray sets motorParam8 alone,
  // while the AH tray also range-checks motorParam7 and raises motorParam10 as PatchStandardValues
  // does. Other choices leave the door values alone.
  if (trayChanged) {
    const unit::StandardValues& ag = unit::StandardValueTable[unit::item::kLotAG];
    const unit::StandardValues& ah = unit::StandardValueTable[unit::kRowAH];
    switch (rgAGDoor.ItemIndex()) {
      case unit::item::kTrayAG:
        LogLine("update door values as standvalue");
        record.Set(SystemInfo::motorParam8, ag[7]);
        break;
      case unit::item::kTrayAH: {
        LogLine("update door values as standvalue");
        const std::int32_t mp7 = *record.Get(SystemInfo::motorParam7);
        if (mp7 > 35000000 || mp7 < 20000000) record.Set(SystemInfo::motorParam7, ah[6]);
        if (*record.Get(SystemInfo::motorParam10) < 169000000) record.Set(SystemInfo::motorParam10, ah[9]);
        LogLine("update door values as standvalue");
        record.Set(SystemInfo::motorParam8, ah[7]);
        break;
      }
      default:
        break;
    }
  }

  // Without fTheta the parameter is set to 0; with it, values outside 0 to 1000 become 485.
  if (rgFTheta.ItemIndex() == unit::item::kNo) {
    record.Set(SystemInfo::fThetaParam, 0);
  } else {
    const std::int32_t ftheta = *record.Get(SystemInfo::fThetaParam);
    if (ftheta < 0 || ftheta > 1000) record.Set(SystemInfo::fThetaParam, 485);
  }

  char line[40];
  // The ts code is read back from the record, so the log line shows the value that was written.
  std::snprintf(line, sizeof line, "new tsCode : 0x%09X", static_cast<unsigned>(*record.Get(SystemInfo::tsCode)));
  LogLine(line);
  return true;
}

bool TfrmMain::FixSaehanDriveCode(std::span<std::uint8_t> bytes) {
  if (bytes.size() < unit::kSaehanFixSize) {
    LogLine("System Info record too short to patch: " + std::to_string(bytes.size()) + " bytes");
    return false;
  }
  const SystemInfo record(bytes);
  const std::int32_t code = *record.Get(SystemInfo::tsCode);
  // Only records whose step-motor nibble names the Saehan drive are changed; any other record is
  // left as it is, and the call still succeeds.
  if (unit::TsNibble(code, unit::tsbits::kStepMotor) != unit::item::kStepSaehan) return true;
  // Board code 3: main board 2.0 with the SLA7078 power board.
  if (unit::TsNibble(code, unit::tsbits::kBoardCode) == 3) {
    record.Set(SystemInfo::motorParam9, unit::kSaehanSlaDriveCode);
  } else if (*record.Get(SystemInfo::motorParam9) == unit::kSaehanSlaDriveCode) {
    record.Set(SystemInfo::motorParam9, unit::StandardValueTable[unit::kRowSaehan][8]);
  }
  return true;
}

namespace {

// The folder of a unit's copies: its part number, with anything but
// letters, digits, '-' and '_' made '_' so that no record names a path.
std::string UnitFolderName(const unit::PnField& pn) {
  // A part number "AB/12 3" gives the folder "AB_12_3"; each byte outside ASCII letters and
  // digits, such as an 8-bit character, becomes '_'. An empty part number gives "no-part-number".
  std::string name = pn.Text();
  for (char& c : name) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!plain) c = '_';
  }
  return name.empty() ? std::string("no-part-number") : name;
}

// "20261211T183005Z.dmp" for now, then the same with "-2", "-3" ... for
// the names a copy of the same second may already have.
std::vector<std::string> CopyNames() {
  const std::time_t now = std::time(nullptr);
  // The stamp is in UTC, so names follow time order whatever the local time zone.
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::vector<std::string> names{std::string(stamp) + ".dmp"};
  // Candidates run from the bare stamp through "-2" to "-100", 100 names for one second.
  for (int i = 2; i <= 100; ++i) names.push_back(std::string(stamp) + "-" + std::to_string(i) + ".dmp");
  return names;
}

}  // namespace

// Two writes in order: backup.dmp is replaced, then a copy that is never overwritten is kept. The
// first failure sets backupError, logs it and returns false; a failed copy leaves the new
// backup.dmp in place.
bool TfrmMain::btnBackupClick(TControl*) {
  backupError.clear();
  const std::string path = platform::JoinPath(paths().DataDir(), unit::kBackupFileName);
  // recordReceived takes the record before anything is written, so it holds the copy whether or
  // not the writes succeed.
  recordReceived.assign(systemInfoCopy.begin(), systemInfoCopy.end());
  const platform::FileReplacement written = platform::ReplaceFile(path, systemInfoCopy.data(), systemInfoCopy.size());
  if (!written.error.empty()) {
    trace().Debugf("backup: %s %s\n", written.inPlace ? "in place" : "replacing", written.error.c_str());
    backupError = std::string("can't write ") + unit::kBackupFileName + ": " + written.error;
    LogLine(backupError);
    return false;
  }
  // In place only where the folder takes no new file beside the old one.
  trace().Debug(written.inPlace ? "backup: written in place\n" : "backup: replaced\n");

  // Every record read from a unit is kept: a copy that nothing overwrites,
  // in backups/<PN>/ beside backup.dmp.
  const platform::NewFile copy = platform::WriteNewFile(
      paths().DataDir(), {kBackupFolder, UnitFolderName(unit::PnField::FromRecord(systemInfoCopy))}, CopyNames(),
      systemInfoCopy.data(), systemInfoCopy.size());
  if (!copy.error.empty()) {
    trace().Debugf("backup copy: %s\n", copy.error.c_str());
    backupError = "can't keep a copy of the System Info: " + copy.error;
    LogLine(backupError);
    return false;
  }
  trace().Debugf("backup copy: %s\n", copy.path.c_str());
  LogLine("Backup System Information");
  return true;
}

void TfrmMain::btnPatchClick(TControl* Sender) {
  protocol::Frame buffer{};
  std::string path = platform::JoinPath(paths().DataDir(), unit::kBackupFileName);
  if (!platform::FileExists(path)) {
    // With no sender the call comes without an operator, so a missing backup ends it silently
    // instead of asking for a file.
    if (Sender == nullptr) return;
    if (MessageBox("can't find backup.dmp\nif you want to seelct file click 'Yes'", "select system info",
                   ui::MsgIcon::Question, ui::MsgButtons::YesNo) != ui::IDYES) {
      return;
    }
    const auto chosen = dialogs().OpenFile(OD);
    if (!chosen) return;
    path = *chosen;
  }
  const std::string name = platform::BaseName(path);

  platform::RegularFile file = platform::RegularFile::Open(path, platform::RegularFile::Access::Update);
  if (!file) {
    LogLine("can't open " + name + " for update: " + file.Error());
    return;
  }
  // Only the first frame's worth of bytes is read and patched; a shorter file is refused before
  // anything is read.
  if (file.Length() < buffer.size()) {
    LogLine("files size is not valid");
    return;
  }
  if (!file.ReadAt(0, buffer.data(), buffer.size())) {
    LogLine("can't read " + name + ": " + file.Error());
    return;
  }
  PatchStandardValues(buffer);
  // Bytes beyond the first 512 stay as they are.
  if (!file.WriteAt(0, buffer.data(), buffer.size()) || !file.Close()) {
    LogLine("can't write " + name + ": " + file.Error());
  }
}

}  // namespace nimbrel::app
