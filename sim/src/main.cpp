// nimbrel-scanner-sim: a scanner on 127.0.0.1 for trying the updater by hand.

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "nimbrel_sim/Net.h"
#include "nimbrel_sim/Replay.h"
#include "nimbrel_sim/Usbip.h"

namespace {

// Written only by OnSignal and read by the serving loop and passed to the replay; volatile
// sig_atomic_t is the type a signal handler may store to and have the interrupted program see.
volatile std::sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

void Usage() {
  std::printf(
      "usage: nimbrel-scanner-sim [options]\n"
      "  --port N              TCP and UDP port on 127.0.0.1 (default 8484)\n"
      "  --usbip-port N        be a USB device exported by a USB/IP server on\n"
      "                        127.0.0.1:N instead (0: any free port)\n"
      "  --usb-serial KIND     51B (default), 51D, none (no unit ID) or string3\n"
      "  --usb-product TEXT    the USB product string (default \"Imaging Plate\n"
      "                        Scanner Simulator\")\n"
      "                        (the serial has the unit ID, string descriptor 3 not)\n"
      "  --restart-ms N        how long the USB device stays away when it restarts\n"
      "                        (default 2000)\n"
      "  --pn TEXT             part number\n"
      "  --version 0xV         firmware version word\n"
      "  --tscode 0xC          hardware configuration code\n"
      "  --unit-mode TEXT      unit mode text\n"
      "  --production-day N    production day\n"
      "  --sysinfo-transfer    answer System Info requests as an announced transfer\n"
      "  --drop-after-upload   drop the link after every upload, as a restarting scanner\n"
      "                        does (over USB/IP the device leaves for the restart time)\n"
      "  --exit-after-session  end once a session has been ended (the end-of-session\n"
      "                        frame came and the link went down)\n"
      "  --replay FILE         play the device side of a capture the updater wrote with\n"
      "                        --capture, over USB/IP on 127.0.0.1 (--usbip-port, 3240\n"
      "                        by default); ends when it was played (exit 0), at the\n"
      "                        first request that differs from it (3), at a request\n"
      "                        it has no answer for (4) or after --replay-idle-ms\n"
      "                        without a request once an updater came (5,\n"
      "                        default 30000)\n"
      "\n"
      "A System Info upload replaces the record the scanner holds. When it ends\n"
      "(by --exit-after-session, SIGINT or SIGTERM) it prints a summary: each\n"
      "upload's command code, size and checksum verdict, and the record it holds.\n");
}

// Accepts the whole text as one integer in lo..hi inclusive; base 0 lets "0x1F" read as 31 and
// "010" as octal 8. Trailing text such as "12ms", no digits at all, or overflow reported through
// errno (cleared first, since strtoll only ever sets it) gives false and leaves out untouched.
bool ParseNumber(const char* text, long long lo, long long hi, long long& out) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

// Serves until a signal comes or, with `afterSession`, until a session has
// been ended and the link is down.
void RunUntilEnd(const nimbrel::sim::Scanner& scanner, bool afterSession) {
  using nimbrel::sim::EventKind;
  // Counts a session as over only when an EndSession event has been recorded and the link is down
  // again; without afterSession this is always false, so only a signal ends the loop.
  const auto ended = [&] {
    return afterSession && scanner.Count(EventKind::EndSession) > 0 && !scanner.LinkIsUp();
  };
  // Each WaitFor is given 200 ms and the loop tests both conditions again after it returns, so a
  // signal that sets gStop without waking the wait is still seen after that wait ends.
  while (!gStop && !ended()) {
    scanner.WaitFor([&] { return gStop != 0 || ended(); }, std::chrono::milliseconds(200));
  }
}

void PrintSummary(const nimbrel::sim::Scanner& scanner) {
  std::printf("--- summary\n%s", scanner.Summary().c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nimbrel::sim;
  // Identity changes are collected first: the transport decides which scanner they go to.
  std::vector<std::function<void(Scanner&)>> identity;
  Options options;
  options.applySystemInfoUploads = true;  // as the scanner's firmware does
  bool exitAfterSession = false;
  long long port = 8484;
  // Stays -1 unless --usbip-port is given; a value of 0 or more selects USB/IP mode below, and
  // replay mode falls back to 3240 while it is negative.
  long long usbipPort = -1;
  long long restartMs = 2000;
  UsbSerial serial = UsbSerial::Unit51B;
  std::string replayFile;
  ReplayOptions replayOptions;
  std::string product = UsbipLink::kSimulatorProduct;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as this option's value by advancing i, so the outer loop skips it; a
    // missing value ends the program with status 2 right away.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    auto number = [&](long long lo, long long hi) {
      const char* text = value();
      long long v = 0;
      if (!ParseNumber(text, lo, hi, v)) {
        std::fprintf(stderr, "%s: not a valid number: %s\n", arg.c_str(), text);
        std::exit(2);
      }
      return v;
    };
    if (arg == "--port") {
      port = number(0, 65535);
    } else if (arg == "--usbip-port") {
      usbipPort = number(0, 65535);
    } else if (arg == "--usb-product") {
      product = value();
    } else if (arg == "--usb-serial") {
      const std::string kind = value();
      if (kind == "51B") {
        serial = UsbSerial::Unit51B;
      } else if (kind == "51D") {
        serial = UsbSerial::Unit51D;
      } else if (kind == "none") {
        serial = UsbSerial::NoUnitId;
      } else if (kind == "string3") {
        serial = UsbSerial::String3LacksUnitId;
      } else {
        std::fprintf(stderr, "--usb-serial: one of 51B, 51D, none, string3: %s\n", kind.c_str());
        return 2;
      }
    } else if (arg == "--restart-ms") {
      // Allows 0 up to one hour in milliseconds; the same value is handed to the USB device in
      // USB/IP mode and to the replay.
      restartMs = number(0, 3600000);
    } else if (arg == "--replay") {
      replayFile = value();
    } else if (arg == "--replay-idle-ms") {
      replayOptions.idleMs = number(1, 3600000);
    } else if (arg == "--drop-after-upload") {
      options.dropAfterUpload = true;
    } else if (arg == "--exit-after-session") {
      exitAfterSession = true;
    } else if (arg == "--pn") {
      const std::string pn = value();
      identity.push_back([pn](Scanner& s) { s.SetPartNumber(pn); });
    } else if (arg == "--version") {
      const auto v = std::uint32_t(number(0, 0xFFFFFFFFLL));
      identity.push_back([v](Scanner& s) { s.SetFirmwareVersion(v); });
    } else if (arg == "--tscode") {
      // Accepts a signed or an unsigned 32-bit spelling and keeps only the bit pattern, so "-1"
      // and "0xFFFFFFFF" both become the code -1.
      const auto v = std::int32_t(std::uint32_t(number(-0x80000000LL, 0xFFFFFFFFLL)));
      identity.push_back([v](Scanner& s) { s.SetTsCode(v); });
    } else if (arg == "--unit-mode") {
      const std::string mode = value();
      identity.push_back([mode](Scanner& s) { s.SetUnitMode(mode); });
    } else if (arg == "--production-day") {
      const auto v = std::int32_t(number(-0x80000000LL, 0x7FFFFFFFLL));
      identity.push_back([v](Scanner& s) { s.SetProductionDay(v); });
    } else if (arg == "--sysinfo-transfer") {
      options.systemInfoAsTransfer = true;
    } else if (arg == "--help" || arg == "-h") {
      Usage();
      return 0;
    } else {
      std::fprintf(stderr, "unknown option: %s\n", arg.c_str());
      Usage();
      return 2;
    }
  }

  // Flushes after every line so that events show up at once even when standard output is a pipe or
  // file.
  auto print = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  // Applies the identity changes in command-line order, then the options and the event printer;
  // both the USB/IP and the TCP/UDP scanner get this, the replay does not.
  auto prepare = [&](Scanner& scanner) {
    for (const auto& change : identity) change(scanner);
    scanner.SetOptions(options);
    scanner.SetObserver([print](const Event& e) { print(e.text); });
  };

  // Installed before any mode starts, so SIGINT and SIGTERM set gStop instead of killing the
  // process and the summary still gets printed.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::string error;
  // Replay mode wins over the other two: identity options, --usb-serial, --usb-product and --port
  // are not used on this path.
  if (!replayFile.empty()) {
    Replay replay;
    if (!replay.Load(replayFile, &error)) {
      std::fprintf(stderr, "cannot replay %s: %s\n", replayFile.c_str(), error.c_str());
      return 1;
    }
    const long long replayPort = usbipPort >= 0 ? usbipPort : 3240;
    if (!replay.Start(std::uint16_t(replayPort), &error)) {
      std::fprintf(stderr, "cannot listen on 127.0.0.1:%lld: %s\n", replayPort, error.c_str());
      return 1;
    }
    replayOptions.restartMs = restartMs;
    std::printf("replaying %s: %s\n", replayFile.c_str(), replay.Description().c_str());
    std::printf("listening on 127.0.0.1:%u (usbip)\n", unsigned(replay.Port()));
    std::fflush(stdout);
    // The exit status is whatever Run returns, as listed in the usage text (0, 3, 4 or 5).
    return int(replay.Run(replayOptions, &gStop, print));
  }
  if (usbipPort >= 0) {
    UsbipSimulator sim;
    prepare(sim.scanner());
    // Serial kind, product string and restart time only take effect in USB/IP mode; the TCP/UDP
    // simulator below never gets them.
    sim.usb().SetSerial(serial);
    sim.usb().SetProduct(product);
    sim.usb().SetRestartTime(restartMs);
    sim.usb().SetObserver(print);
    if (!sim.Start(std::uint16_t(usbipPort), &error)) {
      std::fprintf(stderr, "cannot listen on 127.0.0.1:%lld: %s\n", usbipPort, error.c_str());
      return 1;
    }
    // Prints sim.Port() rather than the requested number, so with --usbip-port 0 the line shows
    // the port actually chosen.
    std::printf("listening on 127.0.0.1:%u (usbip)\n", unsigned(sim.Port()));
    std::fflush(stdout);
    RunUntilEnd(sim.scanner(), exitAfterSession);
    // Stops serving before the summary so no further event is added while it is printed.
    sim.Stop();
    PrintSummary(sim.scanner());
    std::printf("bulk OUT bytes received: %llu\n", static_cast<unsigned long long>(sim.usb().BulkOutBytes()));
    std::fflush(stdout);
    return 0;
  }

  Simulator sim;
  prepare(sim.scanner());
  if (!sim.Start(std::uint16_t(port), &error)) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%lld: %s\n", port, error.c_str());
    return 1;
  }
  std::printf("listening on 127.0.0.1:%u (tcp and udp)\n", unsigned(sim.Port()));
  std::fflush(stdout);
  RunUntilEnd(sim.scanner(), exitAfterSession);
  sim.Stop();
  PrintSummary(sim.scanner());
  return 0;
}
