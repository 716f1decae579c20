// Failed logins on linux: the journal's authentication facilities, followed as JSON
// lines, and PAM's "authentication failure" records of local attempts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/login_stream.h"

namespace platform {

// `journalctl --follow --lines=0 --output=json SYSLOG_FACILITY=4 SYSLOG_FACILITY=10`
// with LinuxMatchLoginLine.
LoginStream LinuxLoginStream();

// A journal entry whose MESSAGE string contains "authentication failure" in any letter
// case and names no remote host (no "rhost=" followed by a non-space character): remote
// attempts are network noise, not someone at the keyboard. Gives SYSLOG_IDENTIFIER, or
// _COMM when that is absent or empty.
std::optional<std::string> LinuxMatchLoginLine(std::string_view line);

}  // namespace platform
