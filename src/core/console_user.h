// The user at the console as the host sees it, and handing the files a root daemon makes
// in a user's configuration directory over to that user. Whose directory that is, is the
// guard owner's question (core/guard_owner.h).
#pragma once

#include <string>

#include "base/error.h"
#include "platform/host.h"

namespace core {

inline const base::Error kNoConsoleUser = base::Error::Sentinel("no console user available");

// Name, uid and gid of the console user; kNoConsoleUser when nobody is logged in.
base::Result<platform::ConsoleUserInfo> ConsoleUser();

// Gives the configuration directory `path` and the files the daemon keeps in it
// (config.json, events.jsonl, events.jsonl.1) to `user`, and nothing else.
// Each is opened without following a link and changed through its descriptor; a file
// must be a regular file with one link, and the directory and every file must be owned
// by this process or already by that user. A missing file is skipped; a refused one is
// logged and skipped. Errors: the directory cannot be opened or handed over.
base::Status ChownToUser(const std::string& path, const platform::ConsoleUserInfo& user);

}  // namespace core
