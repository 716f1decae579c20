// The user at the console: whose home holds the configuration and the event log, and
// to whom a root daemon hands the files it creates there. Stateless: every call asks
// this system's host (platform::Host::Default()) again, so a user who logs in later is
// found by the next call.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/host.h"

namespace core {

inline const base::Error kNoConsoleUser = base::Error::Sentinel("no console user available");

// Name, uid and gid of the console user; kNoConsoleUser when nobody is logged in.
base::Result<platform::ConsoleUserInfo> ConsoleUser();

// The console user's home directory.
base::Result<std::string> consoleUserHome();

// Gives the configuration directory `path` and the files the daemon keeps in it
// (config.json, events.jsonl, events.jsonl.1) to the console user, and nothing else.
// Each is opened without following a link and changed through its descriptor; a file
// must be a regular file with one link, and the directory and every file must be owned
// by this process or already by that user. A missing file is skipped; a refused one is
// logged and skipped. Errors: the directory cannot be opened or handed over.
base::Status ChownToConsoleUser(const std::string& path);

struct SystemConsoleUser {
  base::Result<std::string> Home() const { return consoleUserHome(); }
};

}  // namespace core
