// The launchd backend: a system-wide daemon described by a property list in
// /Library/LaunchDaemons and driven through "launchctl".
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/host.h"
#include "service/settings.h"

namespace service {

inline constexpr std::string_view kLaunchdLabel = "com.korvalen.watch";

// A job for launchd, run at load and again whenever it exits: the daemon here, and
// notify's LaunchAgent.
struct LaunchdJob {
  std::string label;
  std::vector<std::string> arguments;  // the program first
  // Files its standard output and error are appended to; empty: launchd's default.
  std::string stdout_path;
  std::string stderr_path;
  // launchd's "ProcessType" ("Background"); empty: launchd's default.
  std::string process_type;
};

// The property list of `job`. Every string is written as XML character data.
std::string jobPlist(const LaunchdJob& job);

// The daemon's job: `<program> watch`, with its standard output and error appended to
// korvalen.log and korvalen.err in daemon_dir.
std::string buildPlist(std::string_view program,
                       std::string_view daemon_dir = platform::kDarwinDaemonDir);

// "com.korvalen.watch.plist" in the settings' service directory.
std::string plistPath(const Settings& s = LaunchdSettings());

// `text` as XML character data: & < > as entity references, the quotation mark, the
// apostrophe, tab, line feed and carriage return as numeric references, and anything
// XML cannot carry (other control characters, malformed UTF-8) as U+FFFD.
std::string xmlEscape(std::string_view text);

// Whether "launchctl print system/<label>" succeeds (the label is loaded in the system
// domain, whoever asks); a tool that cannot be run counts as no.
bool launchdIsRunning(const Settings& s);

// Unloads a loaded label, writes the property list for the installed program and
// bootstraps it into the system domain. launchd lets go of a booted-out label only
// seconds later, so it first waits until "print system/<label>" no longer finds it, and
// retries a bootstrap that fails with 5 or 37 (launchd still busy with the label); each
// wait gives up after 10 s of s.clock. Only the deciding attempt's standard error
// reaches ours. Errors: "writing plist: %w", "launchctl bootstrap: %w", and
// "launchctl bootstrap: com.korvalen.watch is still loaded 10 s after bootout".
base::Status launchdLoad(const Settings& s, std::ostream& out);

// Boots the label out (ignoring the result: it may not be loaded) and removes the
// property list. Error: "removing plist: %w".
base::Status launchdUnload(const Settings& s, std::ostream& out);

}  // namespace service
