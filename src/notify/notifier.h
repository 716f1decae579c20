// `korvalen notify`: follows the daemon's broadcasts, turns them into messages
// (notify/message.h) and delivers them through the spool to the channels the user's
// configuration enables, re-reading the configuration when it changes.
#pragma once

#include <chrono>
#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "notify/channels.h"

namespace notify {

struct Options {
  std::vector<std::string> socket_paths;  // tried in order
  std::string spool_dir;
  Endpoints endpoints;
  std::chrono::milliseconds config_check{5000};  // how often the file is looked at
  // The sender process (notify/sender.h): `sender_program sender_args...`. Empty: this
  // process sends itself.
  std::string sender_program;
  std::vector<std::string> sender_args;
};

// Runs until stop is requested. Errors only when it cannot start (no configuration,
// no spool directory).
base::Status Run(const Options& o, std::stop_token stop);

// Sends one test message through every enabled channel, one line each ("  ntfy... OK"
// or "  ntfy... FAILED: <reason>"), then says when the spool in `spool_dir` cannot be
// written ("  spool... DEGRADED: <reason>; ..."). True when no channel failed.
base::Result<bool> SendTest(const Endpoints& ep, const std::string& spool_dir, std::ostream& out);

// The LaunchAgent that starts `<program> notify` at login, and where it lives under a
// home directory.
std::string AgentPlist(const std::string& program);
std::string AgentPath(const std::string& home);

}  // namespace notify
