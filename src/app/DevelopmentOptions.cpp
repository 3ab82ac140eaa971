#include <charconv>
#include <cstdio>

#include "app/Environment.h"
#include "app/ExitCodes.h"
#include "platform/Resources.h"

namespace nimbrel::app {

namespace {

// HOST[:PORT] into host and port (the default port when none is given);
// an error text for an empty host or a port outside 1..65535.
std::string ParseHostPort(const std::string& option, const std::string& value, std::string* host,
                          std::uint16_t* port) {
  const auto colon = value.rfind(':');
  *host = value.substr(0, colon);
  if (colon != std::string::npos) {
    const std::string text = value.substr(colon + 1);
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v == 0 || v > 65535) {
      return option + ": bad port '" + text + "'";
    }
    *port = static_cast<std::uint16_t>(v);
  }
  if (host->empty()) return option + " needs a host";
  return {};
}

}  // namespace

DevelopmentOptions ParseDevelopmentOptions(const std::vector<std::string>& args) {
  DevelopmentOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--connect") {
      options.connect = true;
      continue;
    }
    if (args[i] == "--from-menu") {
      options.fromMenu = true;
      continue;
    }
    if (args[i] == "--capture" || args[i].rfind("--capture=", 0) == 0) {
      std::string file;
      if (args[i] == "--capture") {
        if (i + 1 >= args.size()) {
          options.error = "--capture needs FILE";
          return options;
        }
        file = args[++i];
      } else {
        file = args[i].substr(sizeof("--capture=") - 1);
      }
      if (file.empty()) {
        options.error = "--capture needs FILE";
        return options;
      }
      options.capture = file;
      continue;
    }
    if (args[i] == "--list") {
      options.list = true;
      continue;
    }
    if (args[i] == "--serial" || args[i].rfind("--serial=", 0) == 0) {
      if (args[i] == "--serial") {
        if (i + 1 >= args.size()) {
          options.error = "--serial needs SERIAL";
          return options;
        }
        options.serial = args[++i];
      } else {
        options.serial = args[i].substr(9);
      }
      if (options.serial.empty()) {
        options.error = "--serial needs SERIAL";
        return options;
      }
      continue;
    }
    if (args[i] == "--json") {
      options.json = true;
      continue;
    }
    if (args[i] == "--dry-run") {
      options.dryRun = true;
      continue;
    }
    if (args[i] == "--stall-limit" || args[i].rfind("--stall-limit=", 0) == 0) {
      std::string text;
      if (args[i] == "--stall-limit") {
        if (i + 1 >= args.size()) {
          options.error = "--stall-limit needs SECONDS";
          return options;
        }
        text = args[++i];
      } else {
        text = args[i].substr(std::string("--stall-limit=").size());
      }
      unsigned seconds = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
      // Whole seconds up to a day; 0 means no limit.
      if (text.empty() || ec != std::errc() || end != text.data() + text.size() || seconds > 86400) {
        options.error = "--stall-limit: bad number of seconds '" + text + "'";
        return options;
      }
      options.stallLimitMs = static_cast<int>(seconds) * 1000;
      continue;
    }
    std::string option;
    std::string value;
    for (const char* name : {"--ethernet", "--usbip"}) {
      const std::string n = name;
      if (args[i] == n) {
        if (i + 1 >= args.size()) {
          options.error = n + " needs HOST[:PORT]";
          return options;
        }
        option = n;
        value = args[++i];
      } else if (args[i].rfind(n + "=", 0) == 0) {
        option = n;
        value = args[i].substr(n.size() + 1);
      }
    }
    if (option.empty()) continue;
    if (option == "--ethernet") {
      EthernetTarget target;
      options.error = ParseHostPort(option, value, &target.host, &target.port);
      if (!options.error.empty()) return options;
      options.ethernet = target;
    } else {
      usb::UsbipServer server;
      options.error = ParseHostPort(option, value, &server.host, &server.port);
      if (!options.error.empty()) return options;
      options.usbip = server;
    }
  }
  return options;
}

std::string UsageText() {
  std::string text =
      "usage: nimbrel-updater [-S] [-H] [--ethernet HOST[:PORT]] [--usbip HOST[:PORT]]\n"
      "       nimbrel-updater --list [--usbip HOST[:PORT]]\n"
      "       nimbrel-updater --help | --version\n"
      "\n"
      "Brings the attached scanner to the firmware this program carries: boot loader,\n"
      "GUI resources, solution, System Info and FPGA, one stage after the other.\n"
      "\n"
      "  -S                      silent: connect, update the scanner and close, no operator\n"
      "  -H                      hidden: the window stays out of sight\n"
      "  --ethernet HOST[:PORT]  the scanner over Ethernet at HOST (port 8484 by default)\n"
      "  --usbip HOST[:PORT]     scanners exported by the USB/IP server at HOST (port 3240 by default)\n"
      "  --from-menu             look for the marker files in the data folder\n"
      "  --capture FILE          write every USB transfer of the session to FILE (pcap,\n"
      "                          for Wireshark); it holds the unit's System Info (part\n"
      "                          number, network settings) and the firmware sent\n"
      "  --list                  print the attached scanners and exit (3: none found)\n"
      "  --serial SERIAL         the scanner to update, by its serial or unit ID\n"
      "  --json                  one JSON object per line on standard output\n"
      "                          (see docs/events.md)\n"
      "  --dry-run               \"update\" (or -S) prints the plan and sends nothing\n"
      "                          but the System Info requests\n"
      "  --stall-limit SECONDS   stop when the scanner or its link stalls this long\n"
      "                          (default 60; 0: wait for ever)\n"
      "  --help                  this text\n"
      "  --version               the program's version\n"
      "\n"
      "Marker files, looked up in the working directory (their content does not matter):\n"
      "  factory_mode, factory_mode.txt  full-size window, no version question, no unit-type dialog\n"
      "  skip_gui, skip_gui.txt          no GUI-resource upload\n"
      "  gui_test, gui_test.txt          every unit counts as supported\n"
      "The scanner's System Info is backed up to backup.dmp in the data folder:\n"
      "~/.local/state/nimbrel-updater (or under $XDG_STATE_HOME) for a program\n"
      "installed in a bin folder, the program's own folder for any other copy.\n"
      "NIMBREL_TRACE=1 writes the debug trace to standard error.\n"
      "Every run writes its log to logs/ beside backup.dmp (the newest 100 stay).\n"
      "\n"
      "Exit codes (a run the operator closes ends with 0):\n";
  for (const ExitCodeMeaning& row : kExitCodeTable) {
    char line[256];
    std::snprintf(line, sizeof line, "  %d  %s\n", row.code, row.meaning);
    text += line;
  }
  return text;
}

std::string VersionText() {
  std::string version;
  for (int i = 3; i >= 0; --i) {
    version += std::to_string(platform::ResourceNumber(32772 + i) & 0xFF);
    if (i > 0) version += '.';
  }
  std::string build = platform::LoadStringResource(32767);  // "_20181026"
  if (!build.empty() && build[0] == '_') build.erase(0, 1);
  return "nimbrel-updater " + version + " (" + build + ")\n";
}

}  // namespace nimbrel::app
