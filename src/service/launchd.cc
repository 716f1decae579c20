#include "service/launchd.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/subprocess.h"
#include "service/files.h"

namespace service {

namespace {

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when it is malformed
// (truncated, overlong, a surrogate or beyond U+10FFFF).
size_t utf8Length(std::string_view text, size_t i, uint32_t& cp) {
  auto b = static_cast<unsigned char>(text[i]);
  size_t len;
  uint32_t min;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// The characters XML 1.0 allows in a document.
bool xmlChar(uint32_t cp) {
  return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// launchd lets go of a booted-out job only after it has ended and been cleaned up, a
// few seconds later; until then "print" still finds it and a bootstrap of the same
// label fails with EIO (5), launchd's own reason being EINPROGRESS (37). Both waits
// give up after this long.
constexpr auto kSettleLimit = std::chrono::seconds(10);
constexpr auto kPrintInterval = std::chrono::milliseconds(250);
constexpr auto kBootstrapInterval = std::chrono::milliseconds(500);

// "print" exits 113 once the label is gone. Only a success means it is still there:
// any other failure cannot tell, and the bootstrap's retries cover that case.
base::Status awaitBootout(const Settings& s) {
  const std::string target = "system/" + std::string(kLaunchdLabel);
  const auto deadline = s.clock->SteadyNow() + kSettleLimit;
  while (base::Run(s.tool, {"print", target})) {
    if (s.clock->SteadyNow() >= deadline) {
      return base::Fail(fmt::format("launchctl bootstrap: {} is still loaded {} s after bootout",
                                    kLaunchdLabel, kSettleLimit.count()));
    }
    s.clock->Sleep(kPrintInterval, {});
  }
  return {};
}

// One bootstrap, its standard output passed through and its standard error kept (at
// most its last 16 KiB) for the caller to pass on or drop.
base::Status bootstrapOnce(const Settings& s, const std::string& plist, std::string& err) {
  err.clear();
  auto child = base::Subprocess::Start(s.tool, {"bootstrap", "system", plist},
                                       {.out = base::Stdio::kInherit, .err = base::Stdio::kPipe});
  if (!child) return base::Fail(child.error());
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(child->stderr_fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    err.append(buf, static_cast<size_t>(n));
    if (err.size() > 32768) err.erase(0, err.size() - 16384);
  }
  return child->Wait();
}

bool transientBootstrapFailure(const base::Error& e) {
  return e.text() == "exit status 5" || e.text() == "exit status 37";
}

// Bootstraps the property list, retrying while launchd is still busy with the label.
// launchctl's complaints about those busy attempts would only alarm the user, so its
// standard error reaches ours only from the attempt that decides.
base::Status bootstrapWithRetries(const Settings& s, const std::string& plist) {
  const auto deadline = s.clock->SteadyNow() + kSettleLimit;
  std::string err;
  for (;;) {
    auto r = bootstrapOnce(s, plist, err);
    if (r) return {};
    const bool retry = transientBootstrapFailure(r.error());
    if (!retry || s.clock->SteadyNow() >= deadline) {
      if (!err.empty()) (void)base::WriteAll(STDERR_FILENO, err);
      if (!retry) return base::Wrapped("launchctl bootstrap", r.error());
      return std::unexpected(
          base::Error::WrapText(fmt::format("launchctl bootstrap: {} (still after {} s of retries)",
                                            r.error().text(), kSettleLimit.count()),
                                r.error()));
    }
    s.clock->Sleep(kBootstrapInterval, {});
  }
}

}  // namespace

std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t len = utf8Length(text, i, cp);
    if (len == 0 || !xmlChar(cp)) {
      out += "\xEF\xBF\xBD";
      i += len == 0 ? 1 : len;
      continue;
    }
    switch (cp) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string jobPlist(const LaunchdJob& job) {
  auto string = [](std::string_view indent, std::string_view text) {
    return std::string(indent) + "<string>" + xmlEscape(text) + "</string>\n";
  };
  std::string t;
  t += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  t += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  t += "<plist version=\"1.0\">\n";
  t += "<dict>\n";
  t += "\t<key>Label</key>\n";
  t += string("\t", job.label);
  t += "\t<key>ProgramArguments</key>\n";
  t += "\t<array>\n";
  for (const std::string& arg : job.arguments) t += string("\t\t", arg);
  t += "\t</array>\n";
  t += "\t<key>RunAtLoad</key>\n";
  t += "\t<true/>\n";
  t += "\t<key>KeepAlive</key>\n";
  t += "\t<true/>\n";
  if (!job.stdout_path.empty()) {
    t += "\t<key>StandardOutPath</key>\n";
    t += string("\t", job.stdout_path);
  }
  if (!job.stderr_path.empty()) {
    t += "\t<key>StandardErrorPath</key>\n";
    t += string("\t", job.stderr_path);
  }
  if (!job.process_type.empty()) {
    t += "\t<key>ProcessType</key>\n";
    t += string("\t", job.process_type);
  }
  t += "</dict>\n";
  t += "</plist>\n";
  return t;
}

std::string buildPlist(std::string_view program, std::string_view daemon_dir) {
  const std::string dir(daemon_dir);
  return jobPlist({.label = std::string(kLaunchdLabel),
                   .arguments = {std::string(program), "watch"},
                   .stdout_path = dir + "/korvalen.log",
                   .stderr_path = dir + "/korvalen.err"});
}

std::string plistPath(const Settings& s) {
  return s.service_dir + "/" + std::string(kLaunchdLabel) + ".plist";
}

// "print" names the domain: "list" would look in the caller's own, where a user without
// sudo never finds the system daemon.
bool launchdIsRunning(const Settings& s) {
  return base::Run(s.tool, {"print", "system/" + std::string(kLaunchdLabel)}).has_value();
}

base::Status launchdLoad(const Settings& s, std::ostream& out) {
  const std::string plist = plistPath(s);
  // Bootstrapping a label that is still loaded fails, so an earlier install goes first.
  const bool was_loaded = launchdIsRunning(s);
  if (was_loaded) (void)base::Run(s.tool, {"bootout", "system", plist});

  if (auto w = replaceFile(plist, buildPlist(InstalledProgram(s), s.daemon_dir), 0644); !w) {
    return base::Wrapped("writing plist", w.error());
  }
  out.flush();
  if (was_loaded) {
    if (auto gone = awaitBootout(s); !gone) return gone;
  }
  return bootstrapWithRetries(s, plist);
}

base::Status launchdUnload(const Settings& s, std::ostream& out) {
  const std::string plist = plistPath(s);
  out.flush();
  // Not loaded is no error; launchctl's own complaint reaches the user as it is.
  (void)base::Run(s.tool, {"bootout", "system", plist}, {}, base::Stdio::kInherit,
                  base::Stdio::kInherit);
  if (auto r = removeFile(plist); !r) return base::Wrapped("removing plist", r.error());
  return {};
}

}  // namespace service
