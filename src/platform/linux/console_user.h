// The linux answers to the console-user queries: seat0's active user from logind's
// runtime files, and the password database for names and homes.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "platform/host.h"

namespace platform {

// $SYSROOT/run/systemd/seats/seat0, key ACTIVE_UID=; a missing file or key, or a uid the
// password database does not know, is no console user.
std::optional<ConsoleUserInfo> LinuxConsoleUser();

// Calls `onChange` on the calling thread whenever logind rewrites the files of the seats
// ($SYSROOT/run/systemd/seats), as it does when the active session changes, until `st`
// stops; then returns true. False at once when the directory cannot be watched.
bool LinuxWatchConsole(std::stop_token st, const std::function<void()>& onChange);

// getpwnam_r(name)->pw_dir; failure: "resolving home for <name>: <cause>".
base::Result<std::string> LinuxUserHome(const std::string& name);

}  // namespace platform
