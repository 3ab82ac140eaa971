#pragma once
// How the program was put on the machine, and where it then keeps what it
// writes.
//
// Installed (by `cmake --install` or the package) the program sits in a
// folder named "bin" under its prefix, a folder the technician may not
// write to: it then keeps backup.dmp, the per-unit backups and its logs in
// a state folder of the user's own, "$XDG_STATE_HOME/nimbrel-updater"
// ("~/.local/state/nimbrel-updater" without that variable). Anywhere else
// (the build tree, a copied portable folder) it keeps them beside itself.

#include <string>

#include "platform/Files.h"

namespace nimbrel::platform {

// The name of the state folder under the user's state home.
inline constexpr const char* kStateFolderName = "nimbrel-updater";
// The udev rule's file name, in the source tree and where it is installed.
inline constexpr const char* kUdevRuleName = "70-nimbrel-scanner.rules";
// The rule in the source tree, for a run from the build tree.
inline constexpr const char* kSourceUdevRule = "packaging/udev/70-nimbrel-scanner.rules";

struct Installation {
  bool installed = false;
  std::string prefix;    // the folder above "bin" when installed
  std::string udevRule;  // the rule the permission hint names
};

// What the executable's folder says: installed when it is a folder named
// "bin" (not the root folder's).
Installation InstallationOf(const std::string& exeDir);

// The state folder for the given values of XDG_STATE_HOME and HOME (either
// may be null). A relative or empty XDG_STATE_HOME counts as unset, as the
// XDG base directory rules have it; empty when neither gives an absolute
// folder.
std::string StateFolder(const char* xdgStateHome, const char* home);

// Makes the folder and any missing folder above it, each with mode 0700
// (folders already there are left as they are). Empty when the folder is
// there afterwards, else why not.
std::string MakePrivateFolder(const std::string& path);

// The folders of this run from the process's own: installed, the data
// folder is the state folder, made when missing (a data folder already set
// in `process` stays). With `markersInDataDir`
// (a start from the desktop menu) the marker files are looked up in the
// data folder rather than the working directory. `warning` gets why the
// state folder cannot be used (the run then goes on; whatever it writes
// there fails and says so).
Paths RunPaths(Paths process, const char* xdgStateHome, const char* home, bool markersInDataDir,
               std::string* warning);

}  // namespace nimbrel::platform
