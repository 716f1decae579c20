// Failed logins on linux: the journal's authentication facilities, followed as JSON
// lines, and PAM's "authentication failure" records of local attempts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/host.h"

namespace platform {

// The uid of the user at the console, or nullopt when nobody is.
using ConsoleUidQuery = std::function<std::optional<uint32_t>()>;

// `journalctl --follow --lines=0 --output=json SYSLOG_FACILITY=4 SYSLOG_FACILITY=10`
// with LinuxMatchLoginLine. `console_uid` defaults to LinuxHost::ConsoleUser's uid.
LoginStream LinuxLoginStream(ConsoleUidQuery console_uid = {});

// A journal entry whose MESSAGE string is a PAM module's record of a failed
// authentication, "pam_<module>(<service>:auth): authentication failure;" (the phrase
// in any letter case) followed by
// its key=value fields, none of which names a remote host (a non-empty "rhost"): remote
// attempts are network noise, not someone at the keyboard. The phrase anywhere else
// does not count, since root daemons log text that others choose (sshd's "Invalid user
// <name>", sudo's "COMMAND=<command line>"). Gives SYSLOG_IDENTIFIER, or _COMM when that
// is absent or empty.
//
// Any local user can write such a line (`logger -p authpriv.notice ...`), so an entry
// counts only when the journal's own record of its sender, the trusted `_UID` field, is
// 0 (sshd, sudo, the display manager) or the console user's uid (a screen locker that
// checks the password inside the user's session). `console_uid` is asked at the time of
// the line, and only for an entry that would otherwise match and is not root's.
std::optional<std::string> LinuxMatchLoginLine(std::string_view line,
                                               const ConsoleUidQuery& console_uid);

}  // namespace platform
