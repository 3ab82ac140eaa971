/*
 * Decides where a run keeps what it writes. A program found in a folder named "bin" counts as
 * installed, with the folder above it as its prefix. An installed program writes to a state folder
 * derived from XDG_STATE_HOME or HOME and made with mode 0700 when missing. RunPaths combines
 * these, keeps a data folder already given, and reports failures as a warning instead of stopping.
 */
#include "platform/Install.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/Files.h"

namespace nimbrel::platform {

namespace {

// A lone "/" is kept, so the root folder never becomes an empty path.
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool IsFolder(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Installation InstallationOf(const std::string& exeDir) {
  Installation result;
  const std::string dir = WithoutTrailingSlashes(exeDir);
  // "/usr/local/bin/" becomes "/usr/local/bin", and cutting the four characters "/bin" gives the
  // prefix "/usr/local". A bare "bin" without any slash does not count as installed.
  if (BaseName(dir) == "bin" && dir.find('/') != std::string::npos) {
    result.installed = true;
    result.prefix = dir.substr(0, dir.size() - 4);
    if (result.prefix.empty()) result.prefix = "/";
    result.udevRule = JoinPath(JoinPath(result.prefix, "lib/udev/rules.d"), kUdevRuleName);
  } else {
    result.udevRule = kSourceUdevRule;
  }
  return result;
}

std::string StateFolder(const char* xdgStateHome, const char* home) {
  if (xdgStateHome && xdgStateHome[0] == '/') {
    return JoinPath(WithoutTrailingSlashes(xdgStateHome), kStateFolderName);
  }
  if (home && home[0] == '/') {
    return JoinPath(JoinPath(WithoutTrailingSlashes(home), ".local/state"), kStateFolderName);
  }
  return {};
}

std::string MakePrivateFolder(const std::string& path) {
  if (path.empty() || path[0] != '/') return "not an absolute folder: '" + path + "'";
  std::size_t pos = 0;
  do {
    // Each pass takes the path up to the next slash, searching from pos+1 to skip the leading one.
    // "/a/b" is thus made as "/a" and then "/a/b", and a doubled slash gives a part ending in '/'
    // that is skipped.
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (part.empty() || part.back() == '/' || IsFolder(part)) continue;
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return part + ": " + std::strerror(errno);
    }
  } while (pos != std::string::npos);
  // This final check catches a file standing where the folder should be, which mkdir reports only
  // as EEXIST.
  if (!IsFolder(path)) return path + ": not a folder";
  return {};
}

Paths RunPaths(Paths process, const char* xdgStateHome, const char* home, bool markersInDataDir,
               std::string* warning) {
  warning->clear();
  // A data folder given on the command line stands.
  if (process.dataDir.empty() && InstallationOf(process.exeDir).installed) {
    process.dataDir = StateFolder(xdgStateHome, home);
    if (process.dataDir.empty()) {
      // Never beside the installed program: the working directory instead.
      process.dataDir = process.workDir;
      *warning = "no home folder for the state folder; the data folder is the working directory " + process.workDir;
    } else {
      const std::string error = MakePrivateFolder(process.dataDir);
      if (!error.empty()) *warning = "cannot make the state folder: " + error;
    }
  }
  // This runs after the data folder is chosen, so DataDir() falls back to exeDir only when none
  // was given and the program is not installed.
  if (markersInDataDir) process.workDir = process.DataDir();
  return process;
}

}  // namespace nimbrel::platform
