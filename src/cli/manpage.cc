/*
 * Turns the command tree into roff text and prints either that page or a systemd unit. ManPage
 * appends the sections in page order to one string, mixing fixed prose with parts taken from the
 * tree, and Command adds a subsection for each command by calling itself on the children. Text is
 * escaped first and only then cut into input lines: the cutting step adds roff markup of its own,
 * which a later escape would turn into visible characters. RunGenerate picks the output from its
 * arguments and writes it in one go once it is complete.
 */
#include "cli/manpage.h"

#include <cstdio>

#include "service/settings.h"
#include "service/systemd.h"
#include "version.h"

namespace cli {
namespace {

constexpr const char* kProgram = "korvalen";

// Which dashes become "\-", the dash that renders as ASCII and can be copied into a
// shell. In prose only those of an option ("--apply"); in a name, a flag, a value or a
// preformatted block all of them, so "test-alert" and "inc-17..." survive copying.
enum class Dashes { kOptions, kAll };

// Works in one pass and remembers the previous input character to tell an option dash from a
// hyphen. In "use --apply" the first dash follows a space and the second a dash, so both become
// "\-", while the one in "built-in" follows a letter and stays plain. Call it once per text: a
// second pass would escape the backslashes of the first.
std::string Escape(std::string_view text, Dashes dashes = Dashes::kOptions) {
  std::string out;
  // Starting with a space makes a dash at the very start of the text count as an option dash.
  char prev = ' ';
  for (char c : text) {
    switch (c) {
      case '\\':
        // A bare backslash would start a roff escape sequence; "\e" prints one.
        out += "\\e";
        break;
      case '-':
        if (dashes == Dashes::kAll || prev == ' ' || prev == '-' || prev == '(' || prev == '[' ||
            prev == '|' || prev == '\n') {
          out += "\\-";
        } else {
          out += '-';
        }
        break;
      // As typed rather than typographic: groff would print these as curly quotes or
      // modifier letters.
      case '\'':
        out += "\\(aq";
        break;
      case '"':
        out += "\\(dq";
        break;
      case '`':
        out += "\\(ga";
        break;
      case '~':
        out += "\\(ti";
        break;
      case '^':
        out += "\\(ha";
        break;
      default:
        out += c;
    }
    prev = c;
  }
  return out;
}

// Counted in bytes after escaping, so "\-" takes two. It shapes the roff source, not the width of
// the rendered page.
constexpr size_t kLineWidth = 78;

// One input line, kept from starting a request ('.' or '\''; the apostrophe is already
// escaped); an empty line becomes a vertical space, which both fill and no-fill mode
// take without a warning.
std::string Line(std::string_view line) {
  if (line.empty()) return ".sp\n";
  // "\&" prints nothing and takes no width, but with it in front the dot is no longer the first
  // character: ".korvalen" goes out as "\&.korvalen".
  return (line.front() == '.' ? "\\&" : "") + std::string(line) + "\n";
}

// One escaped line of prose for fill mode, broken at spaces into input lines of at most
// kLineWidth bytes where a space allows, which changes nothing in the output.
std::string Fill(std::string line) {
  std::string out;
  while (line.size() > kLineWidth) {
    // The search includes index 78, and the piece ends before the space, so a space exactly there
    // still gives a piece of 78 bytes.
    size_t cut = line.rfind(' ', kLineWidth);
    // With no space in reach, the word is longer than the limit and is kept whole up to the next
    // space. A cut at 0 is refused because the empty piece would come out of Line as a vertical
    // space.
    if (cut == std::string::npos || cut == 0) cut = line.find(' ', kLineWidth);
    // No space is left at all: the rest goes out as one long line.
    if (cut == std::string::npos) break;
    out += Line(std::string_view(line).substr(0, cut));
    // The space at the cut is dropped too, since fill mode turns the line end into a space between
    // words.
    line.erase(0, cut + 1);
  }
  return out + Line(line);
}

// `text` as input lines, escaped: prose filled, or preformatted text for no-fill mode
// (every dash a minus) with its lines kept as they are.
enum class Mode { kFill, kVerbatim };
// The `dashes` argument counts only in fill mode; verbatim text gets a minus for each dash
// whatever is passed.
std::string Lines(std::string_view text, Dashes dashes = Dashes::kOptions,
                  Mode mode = Mode::kFill) {
  std::string out;
  size_t start = 0;
  // "<=" lets empty text through once, giving one ".sp", and a trailing newline gives a last empty
  // line. "a\nb" takes two passes, from 0 and from 2; the next start, 4, is past the size of 3 and
  // ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    out += mode == Mode::kFill ? Fill(Escape(line, dashes)) : Line(Escape(line, Dashes::kAll));
    start = end + 1;
  }
  return out;
}

std::string Verbatim(std::string_view text) { return Lines(text, Dashes::kAll, Mode::kVerbatim); }

// Makes one macro argument, spaces included. Escape has already replaced inner double quotes with
// "\(dq", so none of them can end the argument early.
std::string Quoted(std::string_view text, Dashes dashes = Dashes::kAll) {
  // Appended piece by piece: "\"" + Escape(...) trips a false -Wrestrict in GCC 12 at -O3.
  std::string out = "\"";
  out += Escape(text, dashes);
  out += '"';
  return out;
}

// "-h, --help" with the value's name in italics.
std::string FlagItem(const CompletionFlag& f) {
  std::string label;
  if (!f.short_name.empty()) label = "-" + f.short_name + ", ";
  label += "--" + f.name;
  std::string out = ".TP\n";
  if (f.takes_value && !f.value_name.empty()) {
    // .BI sets its arguments in turn bold and italic with nothing between them, so the space
    // before the value belongs to the second argument. Short name "s", name "sensitivity" and
    // value "FLOAT" give: .BI "\-s, \-\-sensitivity" " FLOAT".
    out += ".BI " + Quoted(label) + " " + Quoted(" " + f.value_name) + "\n";
  } else {
    out += ".B " + Quoted(label) + "\n";
  }
  // Help and default are escaped apart because they treat dashes differently; Fill then takes the
  // joined text without escaping it again.
  std::string help = Escape(f.help);
  if (!f.default_value.empty()) {
    help += " (default: " + Escape(f.default_value, Dashes::kAll) + ")";
  }
  return out + Fill(help);
}

// Goes by the long name alone, so a command's own flag called "version" would be left out of its
// subsection as well.
bool IsStandard(const CompletionFlag& f) { return f.name == "help" || f.name == "version"; }

// Appends to `out` the subsection of `c`, then those of its descendants, parent before child.
// `path` is the full command line from the program name on, such as "korvalen config init", and
// serves as both heading and usage.
void Command(const CompletionCommand& c, const std::string& path, std::string& out) {
  out += ".SS " + Quoted(path) + "\n";

  std::string usage = "\\fB" + Escape(path, Dashes::kAll) + "\\fR";
  // "[options]" appears only if the command has a flag besides the standard two, as those are not
  // listed in its subsection.
  bool has_flags = false;
  for (const auto& f : c.flags) has_flags = has_flags || !IsStandard(f);
  if (has_flags) usage += " [\\fIoptions\\fR]";
  if (!c.children.empty()) usage += " \\fIcommand\\fR";
  for (const auto& p : c.positionals) {
    // A repeated positional named "word" reads "[word...]", a single one "[word]", with the name
    // in italics.
    usage += " [\\fI" + Escape(p.name, Dashes::kAll) + "\\fR" + (p.repeated ? "...]" : "]");
  }
  // The heading already reads as the usage of a command without arguments.
  if (usage != "\\fB" + Escape(path, Dashes::kAll) + "\\fR") out += usage + "\n.PP\n";
  // Adds the full stop that one-line help lacks, but no second one, and none to empty help.
  out += Lines(c.help.empty() || c.help.ends_with('.') ? c.help : c.help + ".");
  if (!c.long_help.empty()) {
    // Each .nf and .RS needs its .fi and .RE, or the rest of the page would stay unfilled or
    // indented.
    out += ".PP\n.RS\n.nf\n" + Verbatim(c.long_help) + ".fi\n.RE\n";
  }
  for (const auto& p : c.positionals) {
    out += ".TP\n.I " + Quoted(p.name) + "\n" + Lines(p.help);
  }
  for (const auto& f : c.flags) {
    if (!IsStandard(f)) out += FlagItem(f);
  }
  if (!c.children.empty()) {
    out += ".PP\nIts commands:\n";
    for (size_t i = 0; i < c.children.size(); ++i) {
      // .BR alternates bold and roman, which puts the punctuation in roman right after the bold
      // name. Children "init" and "show" come out as "init, show."
      out += ".BR " + Quoted(c.children[i].name) + (i + 1 < c.children.size() ? " ,\n" : " .\n");
    }
  }
  for (const auto& child : c.children) Command(child, path + " " + child.name, out);
}

// A tagged paragraph: `label` in `font` (".B" or ".I"), then what it stands for.
std::string Tagged(std::string_view font, std::string_view label, std::string_view what) {
  return ".TP\n" + std::string(font) + " " + Quoted(label) + "\n" + Lines(what);
}

// A path and what lives there.
std::string File(std::string_view path, std::string_view what) { return Tagged(".I", path, what); }

// An example after the first starts a new paragraph.
std::string Example(std::string_view what, std::string_view commands, bool first = false) {
  return (first ? "" : ".PP\n") + Lines(what) + ".PP\n.RS\n.nf\n" + Verbatim(commands) +
         ".fi\n.RE\n";
}

}  // namespace

std::string ManPage(const CompletionCommand& root, std::string_view version,
                    std::string_view date) {
  // The backend found here decides which unit or property list, examples and related pages appear,
  // so the page differs between systemd and other hosts.
  const service::Settings host = service::HostSettings();
  const bool systemd = host.backend == service::Backend::kSystemd;
  std::string out;
  out += ".\\\" Generated from the command tree by the build: change the program, not this.\n";
  // The date keeps plain hyphens, since each dash in YYYY-MM-DD follows a digit and the option
  // rule leaves it alone.
  out += ".TH KORVALEN 1 " + Quoted(date, Dashes::kOptions) + " " +
         Quoted(std::string(kProgram) + " " + std::string(version)) + " \"User Commands\"\n";

  out += ".SH NAME\n";
  // Tools that index manual pages look for this form, the name, "\-" and a short description, so
  // keep it on one line.
  out += Escape(kProgram, Dashes::kAll) + " \\- " + Escape(root.help) + "\n";

  out += ".SH SYNOPSIS\n";
  out += "\\fB" + Escape(kProgram, Dashes::kAll) + "\\fR \\fIcommand\\fR [\\fIoptions\\fR]";
  out += " [\\fIarguments\\fR]\n.br\n";
  out += "\\fB" + Escape(kProgram, Dashes::kAll) + "\\fR";
  for (const auto& f : root.flags) {
    out += " [\\fB" + Escape("--" + f.name, Dashes::kAll) + "\\fR]";
  }
  out += "\n";

  out += ".SH DESCRIPTION\n";
  // The adjacent literals join into a single line without newlines, so where they break in the
  // source has no effect on the page.
  out += Lines(
      "korvalen guards a laptop against tampering. Its daemon, korvalen watch, reads the "
      "built-in accelerometer and analyses vibration, watches the charger, the lid, USB "
      "devices and failed logins, folds bursts of motion into one alert per cooldown, "
      "correlates different signals into incidents, sounds an alarm, keeps a JSON-lines "
      "event log and serves a control socket for a companion application and korvalen "
      "control.");
  out += ".PP\n";
  out += Lines(
      "Run as a normal user, watch guards with every trigger except the accelerometer, "
      "which needs root. Run as root, by hand or as a system service, it reads the "
      "accelerometer too, and still keeps its configuration and event log in the home of "
      "the user at the console.");
  out += ".PP\n";
  // The setting names and defaults in this paragraph are plain text, not read from the
  // configuration code; a change there has to be repeated here.
  out += Lines(
      "With keep_awake.enabled set to true in the configuration, watch keeps the machine "
      "awake while the guard is armed, so that closing the lid raises the lid trigger "
      "instead of suspending the laptop: a systemd-logind inhibitor lock on Linux, the "
      "SleepDisabled power setting on macOS (root only). It lets the machine sleep again "
      "when the guard disarms, when the setting goes off, when watch stops, after "
      "keep_awake.max_minutes of one arming (default 120, 0 for no limit) and while the "
      "battery discharges below keep_awake.battery_floor_percent (default 15, 0 for no "
      "floor). The keep_awake object is absent from the file while all three are at "
      "their defaults; the status command of the control socket reports keeping_awake.");

  out += ".SH OPTIONS\n";
  // Unlike Command, this prints root flags unfiltered, which is how --help and --version get their
  // one entry.
  for (const auto& f : root.flags) out += FlagItem(f);
  out += ".PP\n";
  out += Lines("Every command takes -h, --help and prints its own usage.");

  out += ".SH COMMANDS\n";
  // Starts at the children, so the root gets no subsection of its own; its usage is the synopsis.
  for (const auto& child : root.children) {
    Command(child, std::string(kProgram) + " " + child.name, out);
  }

  out += ".SH FILES\n";
  out += File("~/.korvalen/config.json",
              "The configuration, created by korvalen config init; a missing file means the "
              "defaults. Written with mode 0600 in a 0700 directory owned by the user.");
  out += File("~/.korvalen/events.jsonl",
              "The event log, one JSON object a line, moved to events.jsonl.1 (one older "
              "generation) when it reaches 50 MiB.");
  out += File("~/.korvalen/korvalen.sock", "The control socket of a daemon run by a user.");
  out += File(host.daemon_dir + "/",
              "The daemon directory: the control socket korvalen.sock of a daemon run as "
              "root, the service's output korvalen.log and korvalen.err, and the program "
              "that install-service copies there.");
  out += File(service::ServiceFilePath(host),
              systemd ? "The unit that install-service writes and uninstall-service removes."
                      : "The property list that install-service writes and "
                        "uninstall-service removes.");
  // The packaged unit is listed only for systemd, beside the one install-service writes.
  if (systemd) {
    out += File("/lib/systemd/system/" + std::string(service::kSystemdUnit),
                "The same unit for the packaged program, shipped by the package and not "
                "enabled by it. A unit in /etc/systemd/system takes its place.");
  }
  out += File("/dev/shm/vib_detect_shm",
              "The shared-memory ring through which a privileged helper of the companion "
              "application feeds accelerometer readings to a daemon run by a user.");
  out += ".PP\n";
  out += Lines(
      "~ is the home of the user at the console when korvalen runs as root, and $HOME "
      "otherwise.");

  out += ".SH \"ALARM VOLUME\"\n";
  out += Lines(
      "Off by default. With \"override_mute\": true under actions.sound in config.json "
      "(or set_config), the output the user at the console hears is unmuted and set to "
      "\"volume_percent\" (0 to 100, default 100) while an alarm sound plays, set again every "
      "300 ms, and put back as it was when the last alarm playing ends. On Linux through "
      "pactl on the default sink, run as that user; without pactl a warning is logged once "
      "and the alarm plays at the user's volume. On macOS through osascript, run as that "
      "user. test-alert does the same.");

  out += ".SH ENVIRONMENT\n";
  out += Tagged(".B", "HOME",
                "Where the configuration directory .korvalen is kept. When it is unset or is "
                "root's home, the home of the user at the console is used.");
  out +=
      Tagged(".B", "KORVALEN_SYSROOT",
             "On Linux, the directory that stands in for / for everything read from sysfs, procfs "
             "and /run (default /). It never changes where korvalen writes.");

  out += ".SH SIGNALS\n";
  out += Tagged(".B", "SIGINT, SIGTERM",
                "Stop watch and calibrate. watch closes its socket and event log and exits with "
                "status 0; further signals during its shutdown are ignored. calibrate stops "
                "without printing or saving a result.");
  out += Tagged(".B", "SIGHUP",
                "Makes watch reload the configuration file. Settings given only by flags revert to "
                "the file's values.");

  out += ".SH \"EXIT STATUS\"\n";
  out += Lines(
      "0 on success, including --help and --version; 1 on any failure, after \"Error: \" "
      "and the reason on standard error.");

  out += ".SH EXAMPLES\n";
  out += Example("Create the configuration and measure the surface the laptop sits on:",
                 "korvalen config init\nkorvalen calibrate --apply", true);
  out += Example("Run the daemon in the foreground with a local alarm sound:",
                 "korvalen watch --sound --sound-file alarm_siren.wav");
  out += Example("Install it as a system service that runs from boot on, or remove it again:",
                 "sudo korvalen install-service\nsudo korvalen uninstall-service");
  if (systemd) {
    out += Example("Or, installed from the package, start its unit:",
                   "sudo systemctl enable --now korvalen.service");
  }
  // The quotes around the JSON go out as "\(aq" and "\(dq", so the command can be copied from the
  // rendered page into a shell.
  out += Example("Talk to a running daemon:",
                 "korvalen control status\n"
                 "korvalen control apply_profile --data '{\"profile\":\"tranquil\"}'");
  out += Example("Load completion for the current bash:", "source <(korvalen completion bash)");

  out += ".SH \"SEE ALSO\"\n";
  if (systemd) {
    out += ".BR systemctl (1),\n.BR systemd.service (5)\n";
  } else {
    out += ".BR launchctl (1),\n.BR launchd.plist (5)\n";
  }
  return out;
}

// The text is built in full before anything is written, so a usage error leaves standard output
// empty. A unit program that does not start with '/' ends in that error too.
base::Status RunGenerate(const CompletionCommand& root, const std::vector<std::string>& args) {
  std::string text;
  if (args.size() == 2 && args[0] == "manpage") {
    text = ManPage(root, KORVALEN_VERSION, args[1]);
  } else if (args.size() == 2 && args[0] == "unit" && args[1].starts_with('/')) {
    text = service::buildUnit(args[1]);
  } else {
    return base::Fail("usage: __generate manpage DATE | __generate unit /ABSOLUTE/PROGRAM");
  }
  // fwrite may only fill the buffer; the flush brings out a late failure such as a full disk, so a
  // cut-off page is not reported as success.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return base::Fail("writing to standard output failed");
  }
  return {};
}

}  // namespace cli
