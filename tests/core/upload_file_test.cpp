// The upload step's files: backup.dmp in the System Info modes and the
// calibration file the operator chooses, with their size rules.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Files.h"
#include "unit/TsCode.h"
#include "upload_support.h"

namespace nimbrel::testing {
namespace {

using Lines = std::vector<std::string>;

// The calibration size that CheckCalibrationFile accepts as a minimum. The size-rule cases probe
// one byte below it, exactly at it and one byte above it.
constexpr std::uint64_t kCalibrationSize = 44780960;
// The largest payload that can be staged. Its announced transfer length is the payload plus 512,
// which gives 52428800 here, as LargestStageableFileIsSent checks. One byte more is refused.
constexpr std::uint64_t kLargestPayload = 52428800 - 512;

const char* const kCalibrationFilter =
    "dump files, bin files,FPGA files Calibration Files Resources "
    "file(*.dmp,*.bin,*.rbf,*.dat,*.res)|*.dmp;*.bin;*.rbf;*.dat;*.res|all types(*.*)|*.*";
const char* const kPleaseWait =
    "uploading calibration data needs  about 1 minutes\ncheck progressing with LCD in Scanner";

// A sparse file of `size` bytes with a few marked bytes: at the start, in
// the middle and at the end.
std::string SparseFile(const TempDir& dir, const std::string& name, std::uint64_t size) {
  const std::string path = dir.File(name);
  // ftruncate sets the length without writing the bytes in between, so only the three marker bytes
  // are ever written.
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  if (size > 0) {
    for (std::uint64_t at : {std::uint64_t{0}, size / 2, size - 1}) {
      // The marker value is 0xA0 + offset % 7. Example: 44780960 divides by 7, so the start and
      // the middle (22390480) get 0xA0, and the last byte, 44780959, gets 0xA6. For size 1 all
      // three offsets are 0, so one byte is written three times.
      const std::uint8_t b = static_cast<std::uint8_t>(0xA0 + at % 7);
      EXPECT_EQ(::pwrite(fd, &b, 1, static_cast<off_t>(at)), 1);
    }
  }
  ::close(fd);
  return path;
}

// A System Info record file: the scanner's reply, `size` bytes long (cut
// or continued with a pattern).
Bytes RecordFile(std::size_t size) {
  const protocol::Frame reply = SystemInfoReply();
  Bytes b(size);
  // Past the end of the reply, bytes continue with i * 7 truncated to a byte. A size shorter than
  // the reply cuts the reply off.
  for (std::size_t i = 0; i < size; ++i) b[i] = i < reply.size() ? reply[i] : static_cast<std::uint8_t>(i * 7);
  // The connected unit's own record: its part number (only that is sent).
  const std::string pn = "QV47-02HCAG-000001";
  // Bytes 100 to 119 receive the 18 characters of the part number followed by two zero bytes. Any
  // of those offsets at or past `size` is skipped.
  for (std::size_t i = 0; i < 20 && 100 + i < size; ++i) b[100 + i] = i < pn.size() ? static_cast<std::uint8_t>(pn[i]) : 0;
  return b;
}

class FileUploadTest : public UploadTest {
 protected:
  // Step motor SAEHAN on main board 2.0 with the SLA7078 power board: the
  // hardware patch writes the SAEHAN row and the drive code fix replaces
  // its motorParam9.
  void SelectSaehanOnSla7078() {
    // These indices make MakeTsCode's step-motor nibble 5 and its board-code nibble 3, which the
    // assertions confirm before anything is uploaded.
    form->rgStepMotor.SetItemIndex(5);
    form->rgMainBoard.SetItemIndex(2);
    form->rgPowerBoard.SetItemIndex(1);
    ASSERT_EQ(unit::TsNibble(form->MakeTsCode(), unit::tsbits::kStepMotor), 5);
    ASSERT_EQ(unit::TsNibble(form->MakeTsCode(), unit::tsbits::kBoardCode), 3);
  }

  // A folder for the files the operator picks, separate from the harness's executable folder.
  TempDir files;
};

// ---- backup.dmp ----

class BackupModes : public FileUploadTest, public ::testing::WithParamInterface<int> {};

TEST_P(BackupModes, SendTheFileWithTheHardwareOptionsUnderSystemInfoCode) {
  ConnectScanner();
  const Bytes original = RecordFile(512);
  h.exeDir.Write("backup.dmp", original);
  SelectSaehanOnSla7078();
  // GetParam is the upload mode, 3 or 4, the two System Info modes instantiated below.
  ClickUpload(GetParam());

  auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_EQ(uploads[0].PayloadSize(), 512);
  // The sent payload becomes the expected bytes. The checks below pin down which of its bytes may
  // differ from the file.
  Bytes expected = uploads[0].Payload();
  // The patched fields...
  EXPECT_EQ(protocol::LoadI32(expected.data() + 152), form->MakeTsCode()) << "tsCode";
  // Offset 248 lies inside the patched span and must hold the SAEHAN on SLA7078 value.
  EXPECT_EQ(protocol::LoadI32(expected.data() + 248), 32785) << "motorParam9 of SAEHAN on SLA7078";
  // ...and nothing before or after them.
  EXPECT_TRUE(std::equal(original.begin(), original.begin() + 152, expected.begin()));
  // Only bytes 152 to 335 may change. Everything before and after them must match the file.
  EXPECT_TRUE(std::equal(original.begin() + 336, original.end(), expected.begin() + 336));
  // Backup modes send to address 0x00300000. Calibration data goes to 0x01000000.
  ExpectUpload(uploads[0], 0x00300000, expected);

  // The patch step is the first line of the step log.
  EXPECT_EQ(StepLog()[0], "pathcData2...");
  EXPECT_TRUE(StepLogged("update stepmotor values as standvalue"));
  ExpectOperatorEnding();
  // The file itself stays as it was.
  EXPECT_EQ(platform::ReadWholeFile(h.exeDir.File("backup.dmp")), original);
}

TEST_P(BackupModes, MissingFileShowsTheBoxAndTheStepGoesOn) {
  ConnectScanner();
  ClickUpload(GetParam());
  ASSERT_EQ(h.dialogs.Messages().size(), 1u);
  EXPECT_EQ(h.dialogs.Messages()[0].text, "can't find file");
  EXPECT_EQ(h.dialogs.Messages()[0].buttons, ui::MsgButtons::Ok);
  EXPECT_TRUE(Uploads().empty());
  // Without a file nothing is sent, yet the step still verifies, resets and ends with the
  // disconnect.
  EXPECT_EQ(StepLog(), (Lines{"verify data", kResetLine, "USB Disconnected"}));
  ExpectOperatorEnding();
}

TEST_P(BackupModes, FileTooShortForThePatchIsRefused) {
  ConnectScanner();
  // 300 bytes end before the patched span does, since that span runs to byte 335.
  const Bytes original = RecordFile(300);
  h.exeDir.Write("backup.dmp", original);
  ClickUpload(GetParam());

  ASSERT_EQ(h.dialogs.Messages().size(), 1u);
  EXPECT_EQ(h.dialogs.Messages()[0].text, "backup.dmp is too short for a System Info record");
  EXPECT_EQ(h.dialogs.Messages()[0].icon, ui::MsgIcon::Error);
  EXPECT_TRUE(Uploads().empty());
  EXPECT_TRUE(StepLogged("verify data"));
  ExpectOperatorEnding();
  // The refused file is left untouched on disk.
  EXPECT_EQ(platform::ReadWholeFile(h.exeDir.File("backup.dmp")), original);
}

INSTANTIATE_TEST_SUITE_P(UpdateBackupAndDefaultSystemInfo, BackupModes, ::testing::Values(3, 4));

TEST_F(FileUploadTest, LongerBackupIsSentWhole) {
  ConnectScanner();
  const Bytes original = RecordFile(600);
  h.exeDir.Write("backup.dmp", original);
  // The 600-byte file goes out with everything past 512 exactly as read, so the patch does not
  // shorten it.
  ClickUpload(3);
  auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const Bytes sent = uploads[0].Payload();
  ASSERT_EQ(sent.size(), 600u);
  EXPECT_TRUE(std::equal(original.begin() + 512, original.end(), sent.begin() + 512));
  ExpectUpload(uploads[0], 0x00300000, sent);
}

TEST_F(FileUploadTest, OnlyTheExactNameBackupDmpIsPatched) {
  ConnectScanner();
  const Bytes original = RecordFile(512);
  files.Write("Backup.dmp", original);
  // Called with the mode directly and a name that differs only in case. The file goes out as read
  // and the patch step never logs, so the name match is case-sensitive.
  EXPECT_TRUE(form->UploadFromFile(update::ModeBackupFile, files.File("Backup.dmp")));
  auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  ExpectUpload(uploads[0], 0x00300000, original);
  EXPECT_FALSE(StepLogged("pathcData2..."));
}

// ---- calibration data ----

struct SizeRuleCase {
  const char* what;
  std::int64_t size;  // -1: no file; -2: a folder
  // The expected result is -1 for a missing path, a folder or an empty file, 0 for any size below
  // kCalibrationSize, and 1 at or above it.
  int result;
};

class CalibrationSizeRule : public FileUploadTest, public ::testing::WithParamInterface<SizeRuleCase> {};

TEST_P(CalibrationSizeRule, CheckCalibrationFile) {
  std::string path = files.File("calibration.dat");
  // -2 puts a directory at the path and -1 leaves nothing there, so both reach
  // CheckCalibrationFile as something that is not a usable file.
  if (GetParam().size == -2) {
    ::mkdir(path.c_str(), 0755);
  } else if (GetParam().size >= 0) {
    SparseFile(files, "calibration.dat", static_cast<std::uint64_t>(GetParam().size));
  }
  EXPECT_EQ(form->CheckCalibrationFile(path), GetParam().result) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(Sizes, CalibrationSizeRule,
                         ::testing::Values(SizeRuleCase{"missing", -1, -1}, SizeRuleCase{"folder", -2, -1},
                                           SizeRuleCase{"empty", 0, -1}, SizeRuleCase{"one byte", 1, 0},
                                           SizeRuleCase{"one byte short", 44780959, 0},
                                           SizeRuleCase{"exact", 44780960, 1},
                                           SizeRuleCase{"longer", 44780961, 1}));

TEST_F(FileUploadTest, CalibrationFileOfTheExactSizeIsSentWhole) {
  ConnectScanner();
  // The file is exactly kCalibrationSize bytes. Because it is sparse, reading it back whole for
  // the comparison stays cheap.
  const std::string path = SparseFile(files, "calibration.dat", kCalibrationSize);
  h.dialogs.AnswerOpenFile(path);
  ClickUpload(6);

  ASSERT_EQ(h.dialogs.FileRequests().size(), 1u);
  EXPECT_EQ(h.dialogs.FileRequests()[0].filter, kCalibrationFilter);
  EXPECT_EQ(h.dialogs.FileRequests()[0].defaultExtension, "*.dmp");

  auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const auto file = platform::ReadWholeFile(path);
  ASSERT_TRUE(file);
  // Calibration data goes to 0x01000000 as the unchanged whole file.
  ExpectUpload(uploads[0], 0x01000000, *file);

  ASSERT_EQ(h.dialogs.Messages().size(), 1u);
  EXPECT_EQ(h.dialogs.Messages()[0].caption, "please wait");
  EXPECT_EQ(h.dialogs.Messages()[0].text, kPleaseWait);
  EXPECT_EQ(h.dialogs.Messages()[0].icon, ui::MsgIcon::Information);
  // The information box is followed by the usual upload, verify, reset and disconnect lines.
  EXPECT_EQ(StepLog(), (Lines{"upload...", "verify data", kResetLine, "USB Disconnected"}));
  ExpectOperatorEnding();
}

struct RefusedCalibrationCase {
  const char* what;
  std::uint64_t size;
};

class RefusedCalibration : public FileUploadTest, public ::testing::WithParamInterface<RefusedCalibrationCase> {};

TEST_P(RefusedCalibration, CheckFileBoxEndsTheStepAtOnce) {
  ConnectScanner();
  h.dialogs.AnswerOpenFile(SparseFile(files, "calibration.dat", GetParam().size));
  ClickUpload(6);

  ASSERT_EQ(h.dialogs.Messages().size(), 1u);
  EXPECT_EQ(h.dialogs.Messages()[0].caption, "check file");
  EXPECT_EQ(h.dialogs.Messages()[0].text, "calibration file size is not valid");
  EXPECT_EQ(h.dialogs.Messages()[0].icon, ui::MsgIcon::Error);
  // A refused size ends the step before anything reaches USB. Nothing is sent, no step line is
  // logged and the connection stays active, unlike the operator ending of the other failures.
  EXPECT_TRUE(usb->sends.empty());
  EXPECT_TRUE(StepLog().empty());
  EXPECT_TRUE(usb->Active());
}

INSTANTIATE_TEST_SUITE_P(Sizes, RefusedCalibration,
                         ::testing::Values(RefusedCalibrationCase{"one byte short", 44780959},
                                           RefusedCalibrationCase{"empty", 0}));

TEST_F(FileUploadTest, CancelledDialogEndsTheStepAtOnce) {
  ConnectScanner();
  // With no file chosen, the step ends just as for a refused size, but no box is shown.
  h.dialogs.AnswerOpenFile(std::nullopt);
  ClickUpload(6);
  EXPECT_EQ(h.dialogs.FileRequests().size(), 1u);
  EXPECT_TRUE(h.dialogs.Messages().empty());
  EXPECT_TRUE(usb->sends.empty());
  EXPECT_TRUE(StepLog().empty());
  EXPECT_TRUE(usb->Active());
}

TEST_F(FileUploadTest, FileTooLargeToStageIsRefusedAndNothingIsSent) {
  ConnectScanner();
  // One byte over kLargestPayload still passes the size rule, since it is longer than
  // kCalibrationSize. It is refused only when staged, after the step has begun, so the operator
  // ending still follows.
  h.dialogs.AnswerOpenFile(SparseFile(files, "calibration.dat", kLargestPayload + 1));
  ClickUpload(6);

  ASSERT_EQ(h.dialogs.Messages().size(), 1u);
  EXPECT_EQ(h.dialogs.Messages()[0].text, "file is too large to upload");
  EXPECT_EQ(h.dialogs.Messages()[0].icon, ui::MsgIcon::Error);
  EXPECT_TRUE(Uploads().empty());
  EXPECT_FALSE(StepLogged("upload..."));
  ExpectOperatorEnding();
}

TEST_F(FileUploadTest, LargestStageableFileIsSent) {
  ConnectScanner();
  const std::string path = SparseFile(files, "calibration.dat", kLargestPayload);
  h.dialogs.AnswerOpenFile(path);
  ClickUpload(6);
  auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // The announced length is 512 above the payload: kLargestPayload + 512.
  EXPECT_EQ(protocol::FrameView(std::as_const(uploads[0].announcement)).transferLength(), 52428800);
  ExpectUpload(uploads[0], 0x01000000, *platform::ReadWholeFile(path));
}

}  // namespace
}  // namespace nimbrel::testing
