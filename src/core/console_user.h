// The user at the console: whose home holds the configuration and the event log, and
// to whom a root daemon hands the files it creates there. Stateless: every call asks
// the system again, so a user who logs in later is found by the next call.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/platform.h"

namespace core {

inline const base::Error kNoConsoleUser = base::Error::Sentinel("no console user available");

// Name, uid and gid of the console user; kNoConsoleUser when nobody is logged in.
base::Result<platform::ConsoleUserInfo> ConsoleUser();

// The console user's home directory.
base::Result<std::string> consoleUserHome();

// Gives `path` and each entry directly inside it (no deeper) to the console user,
// never following a symbolic link. A failure on one entry is logged and skipped.
base::Status ChownToConsoleUser(const std::string& path);

struct SystemConsoleUser {
  base::Result<std::string> Home() const { return consoleUserHome(); }
};

}  // namespace core
