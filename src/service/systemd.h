// The systemd backend: a system unit in /etc/systemd/system driven through "systemctl".
// It plays launchd's part on linux: the unit starts `watch` at boot and restarts it
// whenever it ends.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/host.h"
#include "service/settings.h"

namespace service {

inline constexpr std::string_view kSystemdUnit = "korvalen.service";

// The unit file that runs `<program> watch` as root from boot on, restarted whenever it
// exits, with its standard output and error appended to korvalen.log and korvalen.err
// in daemon_dir. The program's path is a quoted, escaped ExecStart word; the output paths
// only have their '%' doubled, because systemd takes an append: target literally (quotes
// would become part of it). They cannot hold a line break. systemd refuses to run an
// executable whose path holds a quote, an apostrophe, a backslash or a control
// character, however it is written.
std::string buildUnit(std::string_view program,
                      std::string_view daemon_dir = platform::kLinuxDaemonDir);

// "korvalen.service" in the settings' service directory.
std::string unitPath(const Settings& s = SystemdSettings());

// `word` as one double-quoted ExecStart word: C-style escapes for the backslash, the
// quotation mark and control characters, "%%" for '%' (a specifier otherwise). A '$' is
// left alone: systemd expands variables in arguments, never in the executable's path.
std::string execWord(std::string_view word);

// Whether "systemctl is-active --quiet korvalen.service" succeeds; a tool that cannot be
// run counts as no.
bool systemdIsRunning(const Settings& s);

// Stops an active unit, writes the unit file for the installed program, reloads systemd
// and enables and starts the unit. Errors: "writing unit file: %w",
// "systemctl daemon-reload: %w", "systemctl enable: %w".
base::Status systemdLoad(const Settings& s, std::ostream& out);

// Disables and stops the unit (ignoring the result: it may not be installed), removes the
// unit file and reloads systemd so it forgets the unit. Error: "removing unit file: %w".
base::Status systemdUnload(const Settings& s, std::ostream& out);

}  // namespace service
