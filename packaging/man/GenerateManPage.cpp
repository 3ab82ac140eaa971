// Writes a program's manual page (roff) from its own --help text, so that
// the page says what the program says:
//
//   generate_man_page updater OUT            nimbrel-updater(1), from the
//                                            usage text and the exit codes
//   generate_man_page text NAME SUMMARY HELP OUT
//                                            NAME(1) from the --help text
//                                            in the file HELP
//
// The help text is read as blocks separated by blank lines: the "usage:"
// lines are the synopsis; lines that start with two blanks and a dash are
// options (name, two or more blanks, what it does; deeper lines continue
// it); a line ending with a colon introduces the indented items below it;
// any other line is running text.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "app/Environment.h"
#include "app/ExitCodes.h"

namespace {

using nimbrel::app::ExitCodeMeaning;
using nimbrel::app::kExitCodeTable;

// Text for roff: backslashes and dashes escaped, no control line by accident.
std::string Roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

std::size_t Indent(const std::string& s) {
  const auto b = s.find_first_not_of(' ');
  return b == std::string::npos ? s.size() : b;
}

// "  NAME   what it does" into name and text; false without two blanks.
bool SplitItem(const std::string& line, std::string* name, std::string* text) {
  const std::string body = Trim(line);
  const auto gap = body.find("  ");
  if (gap == std::string::npos) return false;
  *name = body.substr(0, gap);
  *text = Trim(body.substr(gap));
  return true;
}

std::vector<std::vector<std::string>> Blocks(const std::string& text) {
  std::vector<std::vector<std::string>> blocks(1);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (Trim(line).empty()) {
      if (!blocks.back().empty()) blocks.emplace_back();
    } else {
      blocks.back().push_back(line);
    }
  }
  if (blocks.back().empty()) blocks.pop_back();
  return blocks;
}

bool IsOption(const std::string& line) { return Indent(line) == 2 && line.size() > 2 && line[2] == '-'; }

// Options and items of a block as tagged paragraphs, running text as text.
void Body(const std::vector<std::string>& block, std::string* out) {
  bool inItem = false;
  std::size_t itemIndent = 0;
  for (const std::string& line : block) {
    std::string name;
    std::string text;
    const std::size_t indent = Indent(line);
    if (inItem && indent > itemIndent) {
      *out += Roff(Trim(line)) + "\n";
      continue;
    }
    if (indent > 0 && SplitItem(line, &name, &text)) {
      *out += ".TP\n.B " + Roff(name) + "\n" + Roff(text) + "\n";
      inItem = true;
      itemIndent = indent;
      continue;
    }
    inItem = false;
    if (indent == 0 && line.back() == ':') {
      *out += ".PP\n" + Roff(line) + "\n";
    } else {
      *out += Roff(Trim(line)) + "\n";
    }
  }
}

std::string Synopsis(const std::vector<std::string>& block, const std::string& name) {
  std::string out = ".SH SYNOPSIS\n";
  for (const std::string& raw : block) {
    std::string line = Trim(raw);
    if (line.rfind("usage:", 0) == 0) line = Trim(line.substr(6));
    if (line.rfind(name, 0) == 0) line = Trim(line.substr(name.size()));
    out += ".B " + Roff(name) + "\n" + Roff(line) + "\n.br\n";
  }
  return out;
}

std::string Header(const std::string& name, const std::string& summary) {
  std::string upper;
  for (char c : name) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return ".TH " + upper + " 1 \"\" \"" + name + " " NIMBREL_VERSION "\" \"User Commands\"\n" + ".SH NAME\n" +
         Roff(name) + " \\- " + Roff(summary) + "\n";
}

// Every block of a --help text: synopsis, description, options, the rest.
std::string FromHelp(const std::string& name, const std::string& summary, const std::string& help,
                     bool exitCodes) {
  std::string page = Header(name, summary);
  const auto blocks = Blocks(help);
  std::string options;
  std::string description;
  std::string notes;
  bool synopsisDone = false;
  for (const auto& block : blocks) {
    if (!synopsisDone && block.front().rfind("usage:", 0) == 0) {
      std::vector<std::string> usage;
      std::vector<std::string> rest;
      for (const std::string& line : block) {
        const bool usageLine = line.rfind("usage:", 0) == 0 || (rest.empty() && Trim(line).rfind(name, 0) == 0);
        (usageLine && rest.empty() ? usage : rest).push_back(line);
      }
      page += Synopsis(usage, name);
      synopsisDone = true;
      if (!rest.empty()) Body(rest, &options);
      continue;
    }
    if (exitCodes && block.front().rfind("Exit codes", 0) == 0) continue;
    if (IsOption(block.front())) {
      Body(block, &options);
    } else if (description.empty() && options.empty()) {
      Body(block, &description);
    } else {
      notes += ".PP\n";
      Body(block, &notes);
    }
  }
  if (!description.empty()) page += ".SH DESCRIPTION\n" + description;
  if (!options.empty()) page += ".SH OPTIONS\n" + options;
  if (!notes.empty()) page += ".SH NOTES\n" + notes;
  return page;
}

std::string UpdaterPage() {
  std::string page = FromHelp("nimbrel-updater", "updates a dental imaging-plate scanner's firmware",
                              nimbrel::app::UsageText(), true);
  page += ".SH \"EXIT STATUS\"\nA run the operator closes ends with 0; an unattended run (\\fB\\-S\\fR) says how it ended:\n";
  for (const ExitCodeMeaning& row : kExitCodeTable) {
    page += ".TP\n.B " + std::to_string(row.code) + "\n" + Roff(row.meaning) + "\n";
  }
  page +=
      ".SH FILES\n"
      ".TP\n.I ~/.local/state/nimbrel\\-updater/\n"
      "The data folder of an installed updater (under \\fB$XDG_STATE_HOME\\fR when that is set), made with\n"
      "mode 0700 when missing: \\fIbackup.dmp\\fR, the per\\-unit backups under \\fIbackups/\\fR and the\n"
      "run logs under \\fIlogs/\\fR. A copy of the program outside a \\fIbin\\fR folder keeps them beside itself.\n"
      ".TP\n.I /usr/lib/udev/rules.d/70\\-nimbrel\\-scanner.rules\n"
      "Gives the user logged in at the machine access to the scanner over USB; it takes effect when the\n"
      "scanner is plugged in again.\n"
      ".SH \"SEE ALSO\"\n"
      ".BR nimbrel\\-scanner\\-sim (1),\n"
      ".BR udevadm (8)\n";
  return page;
}

bool Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (args.size() == 3 && args[1] == "updater") return Write(args[2], UpdaterPage()) ? 0 : 1;
  if (args.size() == 6 && args[1] == "text") {
    std::ifstream in(args[4], std::ios::binary);
    const std::string help((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return 1;
    std::string page = FromHelp(args[2], args[3], help, false);
    page += ".SH \"SEE ALSO\"\n.BR nimbrel\\-updater (1)\n";
    return Write(args[5], page) ? 0 : 1;
  }
  std::fputs("usage: generate_man_page updater OUT | text NAME SUMMARY HELP OUT\n", stderr);
  return 2;
}
