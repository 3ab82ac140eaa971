// The program: the main window on Qt's event loop.

#include <QApplication>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <pwd.h>
#include <unistd.h>

#include "app/ExitCodes.h"
#include "app/TfrmMain.h"
#include "nimbrel_images/ImageStore.h"
#include "platform/Files.h"
#include "platform/Install.h"
#include "platform/Text.h"
#include "qt/MainWindowView.h"
#include "qt/QtDialogs.h"
#include "qt/QtEventLoop.h"
#include "usb/CaptureDriver.h"
#include "usb/ScannerList.h"
#include "qt/SignalBridge.h"
#include "usb/TNcBulkUSB.h"

using namespace nimbrel;

namespace {

bool HasDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wayland && *wayland);
}

// The user's home folder: $HOME, else the password database's.
const char* HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  const passwd* entry = ::getpwuid(::getuid());
  return entry ? entry->pw_dir : nullptr;
}

// --json: every event but the trace (which stays on standard error), one
// object a line.
void PrintJsonEvent(const app::RunEvent& event) {
  if (event.type == app::RunEventType::Trace) return;
  const std::string line = app::ToJsonLine(event);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void EchoLogLine(std::string_view line) {
  const std::string utf8 = platform::Cp949ToUtf8(line);
  std::fwrite(utf8.data(), 1, utf8.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Progress lines go to standard output beside the log lines.
void EchoProgressLine(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// --list: one line per attached scanner and per device with a unit ID that
// cannot be used; 0 when a scanner was found, else 3.
int ListScanners(const app::DevelopmentOptions& options) {
  platform::Trace trace;
  trace.SetKeep(false);
  const char* traceVar = std::getenv("NIMBREL_TRACE");
  if (traceVar && *traceVar) trace.SetEcho(stderr);
  usb::DriverOptions driverOptions;
  driverOptions.usbip = options.usbip;
  driverOptions.trace = &trace;
  driverOptions.unitIds = {app::kUsbUnitId1, app::kUsbUnitId2};
  driverOptions.operatorLog = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  const std::unique_ptr<usb::Driver> driver = usb::MakeDriver(driverOptions);
  bool found = false;
  for (const usb::ListedDevice& device : usb::ListScanners(*driver, driverOptions.unitIds, &trace)) {
    if (!options.serial.empty() && device.serial != options.serial && device.unitId != options.serial) continue;
    std::printf("%s\n", usb::ListLine(device).c_str());
    found = found || device.usable;
  }
  if (!found) std::printf("no scanner found\n");
  std::fflush(stdout);
  return found ? app::kExitUpdated : app::kExitNoScanner;
}

}  // namespace

int main(int argc, char** argv) {
  // Without a display the window goes to Qt's offscreen platform, so that
  // silent and hidden runs work on a headless machine.
  if (!HasDisplay() && !std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);

  // The command line as the process got it, before Qt looks at it.
  std::vector<std::string> args(argv, argv + argc);

  for (const std::string& arg : args) {
    if (arg == "--help") {
      std::fputs(app::UsageText().c_str(), stdout);
      return app::kExitUpdated;
    }
    if (arg == "--version") {
      std::fputs(app::VersionText().c_str(), stdout);
      return app::kExitUpdated;
    }
  }
  const app::DevelopmentOptions options = app::ParseDevelopmentOptions(args);
  if (!options.error.empty()) {
    std::fprintf(stderr, "nimbrel-updater: %s\n%s", options.error.c_str(), app::ShortUsage().c_str());
    return app::kExitBadCommandLine;
  }

  // Installed, the program writes into the user's state folder, never under its prefix.
  std::string pathsWarning;
  platform::Paths processPaths = platform::ProcessPaths();
  if (!options.dataDir.empty()) {
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::absolute(options.dataDir, ec);
    processPaths.dataDir = ec ? options.dataDir : dir.lexically_normal().string();
  }
  const platform::Paths paths =
      platform::RunPaths(processPaths, std::getenv("XDG_STATE_HOME"), HomeFolder(), options.fromMenu,
                         &pathsWarning);
  if (!options.dataDir.empty()) {
    const std::string error = platform::MakePrivateFolder(paths.dataDir);
    if (!error.empty()) pathsWarning = "cannot make the data folder: " + error;
  }
  if (!pathsWarning.empty()) std::fprintf(stderr, "nimbrel-updater: %s\n", pathsWarning.c_str());
  if (options.list) return ListScanners(options);
  // Said once: such a build updates the simulator only.
  if (images::HoldsStandIns() && !options.allowStandInImages) {
    std::fputs("nimbrel-updater: this build carries generated stand-in images; it sends them to the "
               "simulator only\n",
               stderr);
  }

  QApplication application(argc, argv);

  platform::Trace trace;
  trace.SetKeep(false);
  const char* traceVar = std::getenv("NIMBREL_TRACE");
  if (traceVar && *traceVar) trace.SetEcho(stderr);

  qt::QtEventLoop loop;
  qt::QtDialogs dialogs;
  platform::LockSpace locks;

  // Every report of the run goes through one sink: the window's log and
  // standard output (plain or JSON) subscribe through the window, the log
  // file here.
  app::RunLogFile runLog(paths.DataDir(), stderr);
  auto events = std::make_shared<app::EventSink>();
  events->Subscribe([&runLog](const app::RunEvent& event) { runLog.OnEvent(event); });
  if (options.json) events->Subscribe(PrintJsonEvent);

  // The USB driver and its layer outlive the window and its link.
  app::TfrmMain* window = nullptr;
  usb::DriverOptions driverOptions;
  driverOptions.usbip = options.usbip;
  driverOptions.inFlight = &loop.inFlight();
  driverOptions.trace = &trace;
  driverOptions.udevRule = platform::InstallationOf(paths.exeDir).udevRule;
  driverOptions.unitIds = {app::kUsbUnitId1, app::kUsbUnitId2};
  driverOptions.operatorLog = [&window](const std::string& line) {
    if (window) window->LogLine(line);
  };
  std::unique_ptr<usb::Driver> driver = usb::MakeDriver(driverOptions);
  if (options.capture) {
    std::string error;
    driver = usb::MakeCaptureDriver(std::move(driver), *options.capture, &error);
    if (!driver) {
      std::fprintf(stderr, "nimbrel-updater: cannot write the capture %s: %s\n", options.capture->c_str(),
                   error.c_str());
      return app::kExitBadCommandLine;
    }
  }
  auto layer = std::make_shared<usb::UsbLayer>(*driver, &trace);

  app::Environment env{loop,        trace,           dialogs,
                       locks,       paths,           args,
                       nullptr,     EchoLogLine,     options.ethernet,
                       app::kSequenceStallLimitMs, EchoProgressLine, options.connect};
  env.makeUsb = [&](const std::string& unitId1, const std::string& unitId2) {
    auto link = std::make_unique<usb::TNcBulkUSB>(layer, loop, unitId1, unitId2);
    link->SetSerial(options.serial);
    link->SetOperatorLog(driverOptions.operatorLog);
    return link;
  };
  env.sequenceStallLimitMs = options.stallLimitMs.value_or(app::kSequenceStallLimitMs);
  // Pointed at a USB/IP server, the updater connects as it does for --ethernet.
  if (options.usbip) env.pressConnect = true;
  env.events = events;
  env.dryRun = options.dryRun;
  if (options.json) {
    env.logEcho = nullptr;
    env.progressEcho = nullptr;
  }
  env.allowStandInImages = options.allowStandInImages;

  int exitCode = 0;
  {
    app::TfrmMain form(std::move(env));
    window = &form;
    qt::MainWindowView view(form);
    dialogs.SetMainWindow(&view);
    if (form.Visible()) view.show();
    // A termination request closes the window as the close box does.
    const qt::SignalBridge closeSignals([&form](int signo) { form.CloseOnSignal(signo); });
    exitCode = application.exec();
    // The loop has ended: nothing can finish now.
    if (!form.Closed()) form.Close(false);
    // An unattended run that did not end well says where and why.
    if (form.silentState > 0 && exitCode != app::kExitUpdated) {
      const std::string reason = exitCode == form.runResult && !form.runReason.empty()
                                     ? form.runReason
                                     : std::string(app::ExitCodeMeaningOf(exitCode));
      std::fprintf(stderr, "nimbrel-updater: %s\n", platform::Cp949ToUtf8(reason).c_str());
      std::fflush(stderr);
    }
    dialogs.SetMainWindow(nullptr);
    loop.Shutdown();
    // A USB worker still inside a handler of the window was let go by the
    // shutdown; it ends before the window does.
    layer->JoinParked();
    window = nullptr;
  }
  layer->JoinParked();
  if (!runLog.Path().empty() && !runLog.Failed()) std::fprintf(stderr, "run log: %s\n", runLog.Path().c_str());
  return exitCode;
}
