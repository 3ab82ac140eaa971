// Where an installed and a portable updater keep what they write, and where
// a start from the desktop menu looks for the marker files.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "Harness.h"
#include "platform/Install.h"

namespace nimbrel {
namespace {

using testing::TempDir;

// Uses lstat, so a link reports its own mode, not its target's. The mask keeps the permission bits
// plus setuid, setgid and sticky. It returns 0 when nothing is at the path, and no expected mode
// here is 0.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Uses lstat, so a link to a folder does not count as a folder.
bool IsFolder(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// In the cases, a folder counts as installed only when it is absolute and its last part is exactly
// "bin"; a trailing slash is allowed. The prefix is its parent, and for "/bin" that is "/", which
// gives "/lib/udev/..." with no doubled slash. Any other folder, such as "/usr/bin/tools" or the
// relative "bin", gets an empty prefix and the relative packaging path.
TEST(InstallLayout, AProgramInABinFolderIsInstalledAndNamesTheRuleUnderItsPrefix) {
  struct Case {
    const char* exeDir;
    bool installed;
    const char* prefix;
    const char* rule;
  };
  const Case cases[] = {
      {"/usr/bin", true, "/usr", "/usr/lib/udev/rules.d/70-nimbrel-scanner.rules"},
      {"/usr/local/bin/", true, "/usr/local", "/usr/local/lib/udev/rules.d/70-nimbrel-scanner.rules"},
      {"/tmp/root/usr/bin", true, "/tmp/root/usr", "/tmp/root/usr/lib/udev/rules.d/70-nimbrel-scanner.rules"},
      {"/bin", true, "/", "/lib/udev/rules.d/70-nimbrel-scanner.rules"},
      {"/work/nimbrel/build/src", false, "", "packaging/udev/70-nimbrel-scanner.rules"},
      {"/tmp/tmp.x/app", false, "", "packaging/udev/70-nimbrel-scanner.rules"},
      {"/home/tech/robin", false, "", "packaging/udev/70-nimbrel-scanner.rules"},
      {"/usr/bin/tools", false, "", "packaging/udev/70-nimbrel-scanner.rules"},
      {"bin", false, "", "packaging/udev/70-nimbrel-scanner.rules"},
      {".", false, "", "packaging/udev/70-nimbrel-scanner.rules"},
  };
  // Each expectation streams exeDir, so a failure names the case.
  for (const Case& c : cases) {
    const platform::Installation got = platform::InstallationOf(c.exeDir);
    EXPECT_EQ(got.installed, c.installed) << c.exeDir;
    EXPECT_EQ(got.prefix, c.prefix) << c.exeDir;
    EXPECT_EQ(got.udevRule, c.rule) << c.exeDir;
  }
}

// XDG_STATE_HOME is used only when it is set, non-empty and absolute, with any trailing slash
// dropped. Otherwise the home folder is used with "/.local/state" added, and it too must be
// absolute. With neither, the result is the empty string.
TEST(InstallLayout, StateFolderFollowsXdgStateHomeElseTheHomeFolder) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* folder;
  };
  const Case cases[] = {
      {"/srv/state", "/home/tech", "/srv/state/nimbrel-updater"},
      {"/srv/state/", "/home/tech", "/srv/state/nimbrel-updater"},
      {nullptr, "/home/tech", "/home/tech/.local/state/nimbrel-updater"},
      {"", "/home/tech/", "/home/tech/.local/state/nimbrel-updater"},
      // A relative XDG_STATE_HOME is to be ignored.
      {"state", "/home/tech", "/home/tech/.local/state/nimbrel-updater"},
      {nullptr, nullptr, ""},
      {nullptr, "home/tech", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::StateFolder(c.xdg, c.home), c.folder)
        << (c.xdg ? c.xdg : "(unset)") << " / " << (c.home ? c.home : "(unset)");
  }
}

// Warning starts out as "stale" to prove RunPaths clears it when all goes well. Each folder it
// creates gets mode 0700, while the home folder that already exists keeps its mode. Nothing is
// written beside the program in bin.
TEST(InstallLayout, InstalledRunWritesIntoAPrivateStateFolderAndNothingUnderItsPrefix) {
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  const std::string bin = root.File("usr/bin");
  const std::string home = root.File("home/tech");
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(home);
  // Sets the mode explicitly, so the later check that home kept 0755 does not depend on the umask.
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);

  std::string warning = "stale";
  const platform::Paths paths = platform::RunPaths(platform::Paths{bin, home, {}}, nullptr, home.c_str(), false,
                                                   &warning);
  const std::string state = home + "/.local/state/nimbrel-updater";
  EXPECT_EQ(warning, "");
  EXPECT_EQ(paths.DataDir(), state);
  EXPECT_EQ(paths.exeDir, bin);
  EXPECT_EQ(paths.workDir, home) << "the marker files stay in the working directory";
  ASSERT_TRUE(IsFolder(state));
  EXPECT_EQ(ModeOf(state), 0700u);
  EXPECT_EQ(ModeOf(home + "/.local"), 0700u);
  EXPECT_EQ(ModeOf(home + "/.local/state"), 0700u);
  EXPECT_EQ(ModeOf(home), 0755u) << "the home folder is left as it was";
  EXPECT_TRUE(std::filesystem::is_empty(root.File("usr/bin")));
}

// Because XDG_STATE_HOME is given here, the home path is never looked at, so a home that does not
// exist does no harm. The existing 0750 state folder is not tightened to 0700.
TEST(InstallLayout, InstalledRunKeepsAnExistingStateFolderAsItIs) {
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  const std::string bin = root.File("opt/bin");
  const std::string state = root.File("xdg/nimbrel-updater");
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(state);
  ASSERT_EQ(::chmod(state.c_str(), 0750), 0);
  const std::string xdg = root.File("xdg");

  std::string warning;
  const platform::Paths paths =
      platform::RunPaths(platform::Paths{bin, root.path(), {}}, xdg.c_str(), "/nonexistent-home", false, &warning);
  EXPECT_EQ(warning, "");
  EXPECT_EQ(paths.DataDir(), state);
  EXPECT_EQ(ModeOf(state), 0750u);
}

// In a portable run the data folder is the program's own folder. The working directory is kept,
// and nothing is made under home.
TEST(InstallLayout, PortableRunKeepsItsFilesBesideItselfAndMakesNoFolder) {
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  const std::string app = root.File("app");
  const std::string home = root.File("home");
  std::filesystem::create_directories(app);
  std::filesystem::create_directories(home);

  std::string warning;
  const platform::Paths paths =
      platform::RunPaths(platform::Paths{app, root.path(), {}}, nullptr, home.c_str(), false, &warning);
  EXPECT_EQ(warning, "");
  EXPECT_EQ(paths.DataDir(), app);
  EXPECT_EQ(paths.workDir, root.path());
  EXPECT_TRUE(std::filesystem::is_empty(home));
}

// With the last flag set, the working directory moves: for an installed program it becomes the
// state folder, so a gui_test marker in home is not seen; for a portable program it becomes the
// program's folder.
TEST(InstallLayout, StartFromTheMenuLooksForMarkersInTheDataFolderNotTheHomeFolder) {
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  const std::string bin = root.File("usr/bin");
  const std::string home = root.File("home");
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(home);
  root.Touch("home/gui_test");

  std::string warning;
  const platform::Paths installed =
      platform::RunPaths(platform::Paths{bin, home, {}}, nullptr, home.c_str(), true, &warning);
  EXPECT_EQ(installed.workDir, home + "/.local/state/nimbrel-updater");
  EXPECT_FALSE(platform::FileExists(platform::JoinPath(installed.workDir, "gui_test")));

  const std::string app = root.File("app");
  std::filesystem::create_directories(app);
  const platform::Paths portable =
      platform::RunPaths(platform::Paths{app, home, {}}, nullptr, home.c_str(), true, &warning);
  EXPECT_EQ(portable.workDir, app);
}

// A file where the state home should be makes RunPaths return a warning that names the path. The
// data folder still points at that unmakeable path under it, never at anything under the usr
// prefix.
TEST(InstallLayout, AStateFolderThatCannotBeMadeIsReportedAndNeverReplacedByThePrefix) {
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  const std::string bin = root.File("usr/bin");
  std::filesystem::create_directories(bin);
  root.Touch("xdg");  // a file where the state home should be a folder
  const std::string xdg = root.File("xdg");

  std::string warning;
  platform::Paths paths = platform::RunPaths(platform::Paths{bin, root.path(), {}}, xdg.c_str(), nullptr, false,
                                             &warning);
  EXPECT_NE(warning.find(xdg), std::string::npos) << warning;
  EXPECT_EQ(paths.DataDir(), xdg + "/nimbrel-updater");

  // Without any home folder the data folder is the working directory.
  paths = platform::RunPaths(platform::Paths{bin, root.path(), {}}, nullptr, nullptr, false, &warning);
  EXPECT_NE(warning, "");
  // With neither XDG_STATE_HOME nor home, the data folder falls back to the working directory
  // passed in, here root.path().
  EXPECT_EQ(paths.DataDir(), root.path());
}

}  // namespace
}  // namespace nimbrel
