/*
 * Generates the daemon's unit file and runs the systemd tool to load, query and unload it.
 * buildUnit needs two escapers because ExecStart is parsed into words while the output paths are
 * not. Nothing is remembered between calls: the state is the unit file on disk and what systemd
 * holds, so the order of the tool runs matters.
 */
#include "service/systemd.h"

#include <fmt/format.h>

#include "base/subprocess.h"
#include "service/files.h"

namespace service {

namespace {

// A value systemd reads literally except for specifiers.
std::string literalValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    // A directory /a%b is written as /a%%b, which systemd turns back into /a%b.
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

}  // namespace

std::string execWord(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the test for
    // values below 0x20; as unsigned it is copied unchanged.
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          // Zero-padded to two hex digits: byte 0x07 becomes \x07.
          out += fmt::format("\\x{:02x}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string buildUnit(std::string_view program, std::string_view daemon_dir) {
  std::string dir(daemon_dir);
  std::string t;
  t += "[Unit]\n";
  t += "Description=Korvalen tamper guard\n";
  // Like launchd's KeepAlive: restart however often it ends, never give up.
  t += "StartLimitIntervalSec=0\n";
  t += "\n";
  t += "[Service]\n";
  t += "ExecStart=" + execWord(program) + " watch\n";
  // An explicit stop is exempt from this, so "disable --now" can end the daemon.
  t += "Restart=always\n";
  t += "RestartSec=10\n";
  // Files the daemon or systemd creates for it (its output) are root's alone.
  t += "UMask=0077\n";
  t += "StandardOutput=append:" + literalValue(dir + "/korvalen.log") + "\n";
  t += "StandardError=append:" + literalValue(dir + "/korvalen.err") + "\n";
  t += "\n";
  t += "[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

std::string unitPath(const Settings& s) { return s.service_dir + "/" + std::string(kSystemdUnit); }

bool systemdIsRunning(const Settings& s) {
  return base::Run(s.tool, {"is-active", "--quiet", std::string(kSystemdUnit)}).has_value();
}

base::Status systemdLoad(const Settings& s, std::ostream& out) {
  const std::string unit(kSystemdUnit);
  // "enable --now" leaves a running unit alone; stop it so the new program starts.
  if (systemdIsRunning(s)) (void)base::Run(s.tool, {"disable", "--now", unit});

  if (auto w = replaceFile(unitPath(s), buildUnit(InstalledProgram(s), s.daemon_dir), 0644); !w) {
    return base::Wrapped("writing unit file", w.error());
  }
  out.flush();
  const auto inherit = base::Stdio::kInherit;
  // Must follow the write and precede the start, or systemd could start the definition it already
  // has in memory. A failure here leaves the new unit file in place.
  if (auto r = base::Run(s.tool, {"daemon-reload"}, {}, inherit, inherit); !r) {
    return base::Wrapped("systemctl daemon-reload", r.error());
  }
  if (auto r = base::Run(s.tool, {"enable", "--now", unit}, {}, inherit, inherit); !r) {
    return base::Wrapped("systemctl enable", r.error());
  }
  return {};
}

base::Status systemdUnload(const Settings& s, std::ostream& out) {
  out.flush();
  const auto inherit = base::Stdio::kInherit;
  (void)base::Run(s.tool, {"disable", "--now", std::string(kSystemdUnit)}, {}, inherit, inherit);
  // On failure this returns before the reload, so systemd is not told to reread its units.
  if (auto r = removeFile(unitPath(s)); !r) return base::Wrapped("removing unit file", r.error());
  (void)base::Run(s.tool, {"daemon-reload"}, {}, inherit, inherit);
  return {};
}

}  // namespace service
