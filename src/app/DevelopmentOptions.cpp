/*
 * Turns the updater's command line into DevelopmentOptions and builds its usage, help and version
 * texts. One table, kKnownOptions, drives both sides: ParseDevelopmentOptions looks each argument
 * up in it, either by the bare name or as NAME=VALUE for options that take a value, and UsageText
 * prints one help row per entry from the same table. Parsing stops at the first error, leaving a
 * message in options.error; host options go through ParseHostPort. VersionText builds the version
 * from program resources and lists each embedded image with a 32-bit word sum of its bytes.
 */
#include <algorithm>
#include <charconv>
#include <cstdio>

#include "app/Environment.h"
#include "app/ExitCodes.h"
#include "nimbrel_images/ImageStore.h"
#include "platform/Resources.h"

namespace nimbrel::app {

namespace {

// HOST[:PORT] into host and port (the default port when none is given);
// an error text for an empty host or a port outside 1..65535.
std::string ParseHostPort(const std::string& option, const std::string& value, std::string* host,
                          std::uint16_t* port) {
  // Splits at the last colon, so "host:1:2" gives host "host:1" and port text "2"; with no colon,
  // substr(0, npos) keeps the whole value as host and *port is left as the caller set it.
  const auto colon = value.rfind(':');
  *host = value.substr(0, colon);
  if (colon != std::string::npos) {
    const std::string text = value.substr(colon + 1);
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The port must be all digits and 1..65535: "h:0", "h:" and "h:80x" are all refused.
    if (ec != std::errc() || end != text.data() + text.size() || v == 0 || v > 65535) {
      return option + ": bad port '" + text + "'";
    }
    *port = static_cast<std::uint16_t>(v);
  }
  // Checked after the port, so ":8484" yields the missing-host message.
  if (host->empty()) return option + " needs a host";
  return {};
}

// Every option the program knows, once: what it is called, whether the
// next argument (or "=VALUE") is its value, and its --help line. "-S" and
// "-H" are matched in any case, as the window reads them.
struct KnownOption {
  const char* name;
  const char* value;  // the value's name in --help; nullptr: takes none
  const char* help;
};
// Table order is also the order of --help rows; a '\n' inside help starts a continuation line that
// UsageText indents.
constexpr KnownOption kKnownOptions[] = {
    {"-S", nullptr, "silent: connect, update and close, no operator"},
    {"-H", nullptr, "hidden: the window stays out of sight (with -S only)"},
    {"--ethernet", "HOST[:PORT]", "the scanner over Ethernet at HOST (port 8484)"},
    {"--usbip", "HOST[:PORT]", "scanners of the USB/IP server at HOST (port 3240)"},
    {"--list", nullptr, "print the attached scanners and exit (3: none found)"},
    {"--serial", "SERIAL", "the scanner to update, by its serial or unit ID"},
    {"--connect", nullptr, "press Connect once the window is up (not with -S)"},
    {"--stall-limit", "SECONDS", "stop when the scanner or its link stalls this long\n"
                                 "(default 60; 0: wait for ever)"},
    {"--json", nullptr, "one JSON object per line on standard output\n(see docs/events.md)"},
    {"--dry-run", nullptr, "\"update\" (or -S) prints the plan and sends nothing\n"
                           "but the System Info requests"},
    {"--capture", "FILE", "write every USB transfer of the session to FILE\n"
                          "(pcap, for Wireshark); it holds the unit's System\n"
                          "Info (part number, network settings) and the\n"
                          "firmware sent"},
    {"--data-dir", "DIR", "keep backup.dmp, backups/ and logs/ in DIR"},
    {"--from-menu", nullptr, "look for the marker files in the data folder"},
    {"--allow-stand-in-images", nullptr, "send generated stand-in images to a real scanner"},
    {"--help", nullptr, "this text"},
    {"--version", nullptr, "the program's version and its embedded images"},
};

bool SameOption(const KnownOption& known, const std::string& arg) {
  const std::string name = known.name;
  if (name.size() == 2 && name[0] == '-' && name[1] != '-') {
    // ORing 0x20 gives the ASCII lower-case letter, so "-S" and "-s" both match; other arguments
    // must equal the name exactly.
    return arg.size() == 2 && arg[0] == '-' && (arg[1] == name[1] || arg[1] == (name[1] | 0x20));
  }
  return arg == name;
}

}  // namespace

DevelopmentOptions ParseDevelopmentOptions(const std::vector<std::string>& args) {
  DevelopmentOptions options;
  bool silent = false;
  bool hidden = false;
  // The first argument is the program itself.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const KnownOption* known = nullptr;
    std::string value;
    bool hasValue = false;
    for (const KnownOption& k : kKnownOptions) {
      if (SameOption(k, arg)) {
        known = &k;
      } else if (k.value && arg.rfind(std::string(k.name) + "=", 0) == 0) {
        known = &k;
        value = arg.substr(std::string(k.name).size() + 1);
        hasValue = true;
      }
      if (known) break;
    }
    if (!known) {
      options.error = "unknown option '" + arg + "'";
      options.unknownOption = true;
      return options;
    }
    const std::string option = known->name;
    // Without "=VALUE" the following argument is taken as the value whatever it looks like, so
    // "--serial --json" sets the serial to "--json".
    if (known->value && !hasValue) {
      if (i + 1 >= args.size()) {
        options.error = option + " needs " + known->value;
        return options;
      }
      value = args[++i];
    }
    // --help and --version are recognised by the table but set nothing here; the loop simply goes
    // on past them.
    if (option == "-S") {
      silent = true;
    } else if (option == "-H") {
      hidden = true;
    } else if (option == "--connect") {
      options.connect = true;
    } else if (option == "--allow-stand-in-images") {
      options.allowStandInImages = true;
    } else if (option == "--list") {
      options.list = true;
    } else if (option == "--json") {
      options.json = true;
    } else if (option == "--dry-run") {
      options.dryRun = true;
    } else if (option == "--from-menu") {
      options.fromMenu = true;
    } else if (option == "--serial" || option == "--capture" || option == "--data-dir") {
      if (value.empty()) {
        options.error = option + " needs " + known->value;
        return options;
      }
      if (option == "--serial") options.serial = value;
      if (option == "--capture") options.capture = value;
      if (option == "--data-dir") options.dataDir = value;
    } else if (option == "--stall-limit") {
      unsigned seconds = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      // Whole seconds up to a day; 0 means no limit.
      if (value.empty() || ec != std::errc() || end != value.data() + value.size() || seconds > 86400) {
        options.error = "--stall-limit: bad number of seconds '" + value + "'";
        return options;
      }
      options.stallLimitMs = static_cast<int>(seconds) * 1000;
    } else if (option == "--ethernet") {
      EthernetTarget target;
      options.error = ParseHostPort(option, value, &target.host, &target.port);
      if (!options.error.empty()) return options;
      options.ethernet = target;
    } else if (option == "--usbip") {
      usb::UsbipServer server;
      options.error = ParseHostPort(option, value, &server.host, &server.port);
      if (!options.error.empty()) return options;
      options.usbip = server;
    }
  }
  // Nobody could reach or close a hidden window, which holds the instance
  // lock meanwhile.
  if (hidden && !silent) options.error = "a hidden window (-H) needs -S";
  return options;
}

std::string ShortUsage() {
  return "usage: nimbrel-updater [-S [-H]] [--ethernet HOST[:PORT]] [--usbip HOST[:PORT]]\n"
         "                       [--serial SERIAL] [--stall-limit SECONDS] [--json]\n"
         "                       [--dry-run] [--capture FILE] [--data-dir DIR]\n"
         "       nimbrel-updater --list [--usbip HOST[:PORT]]\n"
         "       nimbrel-updater --help | --version\n";
}

std::string UsageText() {
  std::string text = ShortUsage() +
      "\n"
      "Brings the attached scanner to the firmware this program carries: boot loader,\n"
      "GUI resources, solution, System Info and FPGA, one stage after the other.\n"
      "\n";
  for (const KnownOption& k : kKnownOptions) {
    std::string left = k.name;
    if (k.value) left += std::string(" ") + k.value;
    // A help text of several lines goes on under its first line.
    std::string help = k.help;
    // Two spaces, the name column padded to 24 and one space come to 27, so continuation lines
    // start under the first help line.
    const std::string nextLine = "\n" + std::string(27, ' ');
    // The next search starts past the inserted newline and spaces, so it finds the following '\n'
    // of the original text rather than the one just written; "a\nb" becomes "a", a newline, 27
    // spaces and "b".
    for (std::size_t nl = help.find('\n'); nl != std::string::npos; nl = help.find('\n', nl + nextLine.size())) {
      help.replace(nl, 1, nextLine);
    }
    left.resize(std::max<std::size_t>(left.size(), 24), ' ');
    text += "  " + left + " " + help + "\n";
  }
  text +=
      "\n"
      "Marker files, looked up in the working directory (their content does not\n"
      "matter):\n"
      "  factory_mode, factory_mode.txt  full-size window, no version question,\n"
      "                                  no unit-type dialog\n"
      "  skip_gui, skip_gui.txt          no GUI-resource upload\n"
      "  gui_test, gui_test.txt          every unit counts as supported\n"
      "The scanner's System Info is backed up to backup.dmp in the data folder,\n"
      "with a copy of every record kept in backups/<PN>/<UTC time>.dmp there. The\n"
      "data folder is --data-dir, else ~/.local/state/nimbrel-updater (or under\n"
      "$XDG_STATE_HOME) for a program installed in a bin folder, else the\n"
      "program's own folder.\n"
      "NIMBREL_TRACE=1 writes the debug trace to standard error.\n"
      "Every run writes its log to logs/ in the data folder (the newest 100 stay).\n"
      "\n"
      "Exit codes (a run the operator closes ends with 0):\n";
  for (const ExitCodeMeaning& row : kExitCodeTable) {
    // Long meanings go on over further lines, under the first.
    std::string rest = row.meaning;
    std::string prefix = "  " + std::to_string(row.code) + "  ";
    while (!rest.empty()) {
      std::size_t cut = rest.size();
      // Wraps at 80 columns by cutting at the last space at or before 80 minus the prefix; e.g.
      // prefix "  3  " (5 characters) and a 100-character meaning cut at the last space up to
      // index 75. With no usable space the whole rest stays on one line.
      if (prefix.size() + rest.size() > 80) {
        cut = rest.rfind(' ', 80 - prefix.size());
        if (cut == std::string::npos || cut == 0) cut = rest.size();
      }
      text += prefix + rest.substr(0, cut) + "\n";
      rest = cut < rest.size() ? rest.substr(cut + 1) : std::string();
      // Five spaces line continuation lines up under a one-digit code's meaning.
      prefix = "     ";
    }
  }
  return text;
}

std::string VersionText() {
  std::string version;
  // Takes four resource numbers from the highest id down, keeps each one's low byte and joins them
  // with dots into four fields.
  for (int i = 3; i >= 0; --i) {
    version += std::to_string(platform::ResourceNumber(32772 + i) & 0xFF);
    if (i > 0) version += '.';
  }
  std::string build = platform::LoadStringResource(32767);  // "_20181026"
  // Drops one leading underscore from the build text, if there is one, before it goes in
  // parentheses.
  if (!build.empty() && build[0] == '_') build.erase(0, 1);
  std::string text = "nimbrel-updater " + version + " (" + build + ")\n";
  text += "embedded images: " + std::string(images::StoreDescription()) + "\n";
  for (const images::ImageInfo& image : images::List()) {
    // The word sum of the upload header: 32-bit little-endian words, the
    // last one padded with zeros.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < image.bytes.size(); i += 4) {
      std::uint32_t word = 0;
      // Little-endian: bytes 01 02 03 04 05 give the words 0x04030201 and 0x00000005, summing to
      // 0x04030206; the sum wraps modulo 2^32.
      for (std::size_t k = 0; k < 4 && i + k < image.bytes.size(); ++k) word |= std::uint32_t(image.bytes[i + k]) << (8 * k);
      sum += word;
    }
    char line[128];
    std::snprintf(line, sizeof line, "  %-22s %9zu bytes  sum 0x%08X  %s\n", std::string(image.name).c_str(),
                  image.bytes.size(), sum, image.standIn ? "stand-in" : "maker");
    text += line;
  }
  return text;
}

}  // namespace nimbrel::app
