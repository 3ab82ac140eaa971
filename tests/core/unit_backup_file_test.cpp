/*
 * Drives the main form's backup and patch handlers against a backup.dmp in the harness's
 * executable folder. Each test starts a new Harness in SetUp and prepares the file with the
 * helpers below or with Unwritable. It then calls btnBackupClick or btnPatchClick with a nullptr
 * sender, or goes through btnPatch.Click(). Afterwards it reads the file back and checks the log
 * lines and the dialog requests the harness recorded. Backup writes systemInfoCopy as exactly 512
 * bytes. Patch rewrites the head of an existing file and leaves the rest alone. A missing file
 * leads to a prompt only when the call comes from the button.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Harness.h"
#include "platform/Files.h"
#include "unit/DefaultSystemInfo.h"
#include "unit/SystemInfo.h"

namespace nimbrel::testing {
namespace {

using unit::SystemInfo;
using Bytes = std::vector<std::uint8_t>;

// Builds a `size`-byte record with the default TX setting at the front and 0x5A filler after it.
// The default setting is cut off when `size` is smaller than it.
Bytes DefaultRecordFile(std::size_t size) {
  Bytes r(size, 0x5A);
  const auto def = unit::MakeDefaultSystemSetting(unit::DefaultSystemSetting::TX);
  std::copy_n(def.begin(), std::min(def.size(), size), r.begin());
  return r;
}

// A failed read comes back as an empty vector, so it shows up as a size or content mismatch rather
// than an exception.
Bytes Read(const std::string& path) { return platform::ReadWholeFile(path).value_or(Bytes{}); }

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  // Sorted so the listing can be compared with a fixed vector whatever order the directory yields.
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Makes a file unwritable for this process, also when it runs as root: the
// mode bits, and where they do not hold, the file system's immutable flag.
// Undone at the end so that the temporary folder can be removed.
class Unwritable {
 public:
  // Tries mode 0444 first. Only if access() still grants write, as it does for root, does it open
  // the file and set FS_IMMUTABLE_FL with the get and set flags ioctls. immutable_ records whether
  // setting the flag worked. If both steps fail, Holds() is false and the tests skip.
  explicit Unwritable(std::string path) : path_(std::move(path)) {
    ::chmod(path_.c_str(), 0444);
    if (::access(path_.c_str(), W_OK) != 0) return;
    const int fd = ::open(path_.c_str(), O_RDONLY);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      immutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (fd >= 0) ::close(fd);
  }
  // The immutable flag is cleared before the chmod, since Linux refuses mode changes on an
  // immutable file. Then the mode goes back to 0644 so the folder can be removed.
  ~Unwritable() {
    if (immutable_) {
      const int fd = ::open(path_.c_str(), O_RDONLY);
      int flags = 0;
      if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
      }
      if (fd >= 0) ::close(fd);
    }
    ::chmod(path_.c_str(), 0644);
  }
  // Copying is deleted so the flag and the mode are restored exactly once.
  Unwritable(const Unwritable&) = delete;
  Unwritable& operator=(const Unwritable&) = delete;
  // Asks the kernel directly, so it reflects whichever of the two steps took effect.
  bool Holds() const { return ::access(path_.c_str(), W_OK) != 0; }

 private:
  std::string path_;
  bool immutable_ = false;
};

class BackupFileTest : public ::testing::Test {
 protected:
  // Every test gets a fresh harness, and Start returns the form the test drives.
  void SetUp() override { form = &h.Start(); }
  std::string Backup() const { return h.exeDir.File("backup.dmp"); }
  Harness h;
  app::TfrmMain* form = nullptr;
};

TEST_F(BackupFileTest, BackupSavesTheSystemInfoCopy) {
  form->systemInfoCopy = {};
  const auto def = unit::MakeDefaultSystemSetting(unit::DefaultSystemSetting::TX);
  std::copy(def.begin(), def.end(), form->systemInfoCopy.begin());
  form->btnBackupClick(nullptr);

  const Bytes saved = Read(Backup());
  ASSERT_EQ(saved.size(), 512u);
  EXPECT_TRUE(std::equal(saved.begin(), saved.end(), form->systemInfoCopy.begin()));
  EXPECT_EQ(std::string(saved.begin(), saved.begin() + 4), std::string("SoF\0", 4));
  EXPECT_EQ(h.Log().back(), "Backup System Information");
  // No temporary left; the copy went to backups/.
  EXPECT_EQ(FilesIn(h.exeDir.path()), (std::vector<std::string>{"backup.dmp", "backups"}));
}

TEST_F(BackupFileTest, BackupReplacesALongerFileWhole) {
  h.exeDir.Write("backup.dmp", Bytes(600, 0xEE));
  form->systemInfoCopy.fill(0x11);
  form->btnBackupClick(nullptr);
  // The 600-byte file ends up exactly 512 bytes long. The backup replaces the old file instead of
  // writing over its first 512 bytes in place.
  EXPECT_EQ(Read(Backup()), Bytes(512, 0x11));
}

TEST_F(BackupFileTest, BackupThatCannotBeWrittenSaysSo) {
  // With the whole folder gone, opening backup.dmp fails with ENOENT, and the log line carries
  // that error text.
  std::filesystem::remove_all(h.exeDir.path());
  form->btnBackupClick(nullptr);
  EXPECT_EQ(h.Log().back(), "can't write backup.dmp: No such file or directory");
  EXPECT_FALSE(h.Logged("Backup System Information"));
}

TEST_F(BackupFileTest, BackupKeepsAProtectedFileAsItWas) {
  const Bytes old(512, 0x22);
  h.exeDir.Write("backup.dmp", old);
  Unwritable guard(Backup());
  // Skipped where neither the mode bits nor the immutable flag keep this process out.
  if (!guard.Holds()) GTEST_SKIP() << "cannot make a file unwritable here";
  form->systemInfoCopy.fill(0x33);
  form->btnBackupClick(nullptr);
  EXPECT_EQ(Read(Backup()), old);
  // rfind from position 0 is a prefix test, because the error text after the colon depends on the
  // system.
  EXPECT_EQ(h.Log().back().rfind("can't write backup.dmp: ", 0), 0u) << h.Log().back();
  // After the failed write there is neither a temporary file nor a backups folder.
  EXPECT_EQ(FilesIn(h.exeDir.path()), std::vector<std::string>{"backup.dmp"});
}

TEST_F(BackupFileTest, PatchRewritesOnlyTheFirst512Bytes) {
  const Bytes file = DefaultRecordFile(600);
  h.exeDir.Write("backup.dmp", file);
  form->rgFPGA.SetItemIndex(7);
  // Counted before the click so that exactly one new log line can be required.
  const std::size_t lines = h.Log().size();
  form->btnPatchClick(nullptr);

  // The patch itself logs only what the standard values log.
  ASSERT_EQ(h.Log().size(), lines + 1);
  EXPECT_EQ(h.Log().back(), "disable autotrim");

  Bytes patched = Read(Backup());
  ASSERT_EQ(patched.size(), 600u);
  EXPECT_TRUE(std::equal(patched.begin() + 512, patched.end(), file.begin() + 512));
  Bytes expected(file.begin(), file.begin() + 512);
  // The expected head comes from running the same PatchStandardValues on a copy of the first 512
  // bytes. So the test checks where the patch lands and that it matches the routine, not each
  // value.
  ASSERT_TRUE(form->PatchStandardValues(expected));
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), patched.begin()));
  EXPECT_EQ(*SystemInfo(patched).Get(SystemInfo::vendor), "ZK.co ltd");
}

TEST_F(BackupFileTest, PatchingTwiceGivesTheSameFile) {
  h.exeDir.Write("backup.dmp", DefaultRecordFile(512));
  form->rgFPGA.SetItemIndex(8);
  form->btnPatchClick(nullptr);
  const Bytes once = Read(Backup());
  // A second patch on the already patched file must change no byte.
  form->btnPatchClick(nullptr);
  EXPECT_EQ(Read(Backup()), once);
}

TEST_F(BackupFileTest, PatchRefusesAShortFile) {
  // A 332-byte file is refused and left byte for byte as it was.
  const Bytes file = DefaultRecordFile(332);
  h.exeDir.Write("backup.dmp", file);
  form->btnPatchClick(nullptr);
  EXPECT_EQ(h.Log().back(), "files size is not valid");
  EXPECT_EQ(Read(Backup()), file);
}

TEST_F(BackupFileTest, PatchOfAFileThatCannotBeUpdatedChangesNothing) {
  const Bytes file = DefaultRecordFile(512);
  h.exeDir.Write("backup.dmp", file);
  Unwritable guard(Backup());
  if (!guard.Holds()) GTEST_SKIP() << "cannot make a file unwritable here";
  form->btnPatchClick(nullptr);
  // The failure only goes to the log; no message box is raised.
  EXPECT_EQ(h.Log().back().rfind("can't open backup.dmp for update: ", 0), 0u) << h.Log().back();
  EXPECT_EQ(Read(Backup()), file);
  EXPECT_TRUE(h.dialogs.Messages().empty());
}

TEST_F(BackupFileTest, MissingFileCalledByTheProgramDoesNothing) {
  const std::size_t lines = h.Log().size();
  // With a nullptr sender, a missing file is passed over silently: no box, no open dialog, no log
  // line, and no file created.
  form->btnPatchClick(nullptr);
  EXPECT_TRUE(h.dialogs.Messages().empty());
  EXPECT_TRUE(h.dialogs.FileRequests().empty());
  EXPECT_EQ(h.Log().size(), lines);
  EXPECT_FALSE(platform::FileExists(Backup()));
}

TEST_F(BackupFileTest, MissingFileFromTheButtonAsksAndNoEndsIt) {
  h.dialogs.AnswerMessage(ui::IDNO);
  // A call through the button prompts for the missing file, and answering IDNO ends it before any
  // file dialog opens.
  form->btnPatch.Click();
  ASSERT_EQ(h.dialogs.Messages().size(), 1u);
  const ui::MessageBoxRequest& box = h.dialogs.Messages()[0];
  EXPECT_EQ(box.text, "can't find backup.dmp\nif you want to seelct file click 'Yes'");
  EXPECT_EQ(box.caption, "select system info");
  EXPECT_EQ(box.buttons, ui::MsgButtons::YesNo);
  EXPECT_TRUE(box.topmost);
  EXPECT_TRUE(h.dialogs.FileRequests().empty());
}

TEST_F(BackupFileTest, MissingFileFromTheButtonYesThenCancel) {
  h.dialogs.AnswerMessage(ui::IDYES);
  // An empty answer makes the open dialog return no file.
  h.dialogs.AnswerOpenFile(std::nullopt);
  const std::size_t lines = h.Log().size();
  form->btnPatch.Click();
  ASSERT_EQ(h.dialogs.FileRequests().size(), 1u);
  // The dialog uses the form's OD filter.
  EXPECT_EQ(h.dialogs.FileRequests()[0].filter, form->OD.filter);
  EXPECT_EQ(h.dialogs.FileRequests()[0].defaultExtension, "*.dmp");
  EXPECT_EQ(h.Log().size(), lines);
}

TEST_F(BackupFileTest, MissingFileFromTheButtonPatchesTheChosenFile) {
  TempDir elsewhere;
  const Bytes file = DefaultRecordFile(512);
  elsewhere.Write("unit7.dmp", file);
  h.dialogs.AnswerMessage(ui::IDYES);
  h.dialogs.AnswerOpenFile(elsewhere.File("unit7.dmp"));
  form->btnPatch.Click();
  const Bytes patched = Read(elsewhere.File("unit7.dmp"));
  EXPECT_EQ(*unit::SystemInfoView(patched).Get(SystemInfo::model), "ZK Scanner");
  // The chosen file is patched where it lies, and no backup.dmp appears in the executable folder.
  EXPECT_FALSE(platform::FileExists(Backup()));
}

}  // namespace
}  // namespace nimbrel::testing
