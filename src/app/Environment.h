#pragma once
// What the main window is given by whoever starts it: the program's main()
// or a test. Every service the window uses from outside comes from here.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/RunEvents.h"
#include "platform/EventLoop.h"
#include "platform/Files.h"
#include "platform/NamedLock.h"
#include "platform/Trace.h"
#include "ui/Dialogs.h"
#include "usb/Driver.h"
#include "usb/TUSB.h"

namespace nimbrel::app {

// A scanner (or the simulator) on a known address, for tests and service
// work: the Ethernet link is chosen and connected on start.
struct EthernetTarget {
  std::string host;
  std::uint16_t port = 8484;
};

// Reads "--ethernet HOST[:PORT]", "--usbip HOST[:PORT]" (scanners
// exported by a USB/IP server; port 3240 by default), "--connect" and
// "--allow-stand-in-images" from the arguments; nothing when absent. An
// argument that is no known option, a malformed value, or "-H" without
// "-S" gives an error text instead.
struct DevelopmentOptions {
  std::optional<EthernetTarget> ethernet;
  std::optional<usb::UsbipServer> usbip;
  // "--connect": Connect is pressed once the window is up.
  bool connect = false;
  // "--list": print the attached scanners (and the devices with a unit ID
  // that cannot be used) and exit, 0 when a scanner was found, else 3.
  bool list = false;
  // "--serial SERIAL": the scanner to connect to, by its serial string or
  // the unit ID it carries.
  std::string serial;
  // "--json": standard output carries one JSON object per event.
  bool json = false;
  // "--dry-run": "update" (or -S) prints the plan of the update and ends the
  // session instead of updating.
  bool dryRun = false;
  // "--stall-limit SECONDS", in milliseconds; unset when not given.
  std::optional<int> stallLimitMs;
  std::string error;
  // "--from-menu": started from the desktop menu, so the working directory
  // (the home folder) says nothing; marker files are looked up in the data
  // folder instead.
  bool fromMenu = false;
  // "--capture FILE": every USB transfer of the session goes to FILE (pcap).
  std::optional<std::string> capture;
  // "--data-dir DIR": backup.dmp, the backup copies and the run logs go to
  // DIR rather than to the data folder of the installation.
  std::string dataDir;
  // The error is an argument the program does not know.
  bool unknownOption = false;
  // "--allow-stand-in-images": a build with stand-in images sends them to
  // a scanner that is not the simulator, and over Ethernet.
  bool allowStandInImages = false;
};
DevelopmentOptions ParseDevelopmentOptions(const std::vector<std::string>& args);

// What --help prints: the options, the marker files and the exit codes.
std::string UsageText();
// The two usage lines at the top of it.
std::string ShortUsage();
// What --version prints: the program, its version and its build date.
std::string VersionText();

// No progress of the scanner or its link for this long (the greeting, a
// send, the verification phase, the wait for a session) stops the run; 0
// means no limit.
inline constexpr int kSequenceStallLimitMs = 60000;

struct Environment {
  platform::EventLoop& loop;
  platform::Trace& trace;
  ui::Dialogs& dialogs;
  const platform::LockSpace& locks;
  platform::Paths paths;
  // The process command line split into arguments, the program path first;
  // nothing when it could not be split.
  std::optional<std::vector<std::string>> commandLine;
  // Makes the USB link; NoScannerUsb when unset.
  usb::UsbFactory makeUsb;
  // Receives every operator-log line as it is appended (8-bit text). The
  // program writes it to standard output; tests may keep it.
  std::function<void(std::string_view)> logEcho;
  std::optional<EthernetTarget> ethernet;
  // How long a wait for the scanner may go without progress: the greeting
  // after the connect request, each send to its completion, the upload
  // step's wait for its sends, a verification phase and the wait for an
  // open session. 0: no limit.
  int sequenceStallLimitMs = kSequenceStallLimitMs;
  // Receives the progress lines of large uploads (one per tenth); the
  // program writes them to standard output.
  std::function<void(std::string_view)> progressEcho;
  // Press Connect once the window is up (outside silent mode, whose own
  // connect comes a second after start).
  bool pressConnect = false;
  // The one sink every report of the run goes through; the window makes
  // its own when none is given.
  std::shared_ptr<EventSink> events = nullptr;
  // "update" (and the silent run) prints the plan of the update and ends
  // the session: nothing is written to the scanner or beside the program.
  bool dryRun = false;
  // A build that carries stand-in images sends them only to the simulator
  // (by its USB product string), never over Ethernet, unless this is set.
  bool allowStandInImages = false;
};

// The USB product string of the scanner simulator; no real unit carries it.
inline constexpr const char* kSimulatorProduct = "Imaging Plate Scanner Simulator";

}  // namespace nimbrel::app
