// The console user on macOS: SystemConfiguration's console-user query, and the
// directory service's record of a user's home read through the dscl tool.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "platform/darwin/frameworks.h"
#include "platform/host.h"

namespace platform::darwin {

inline constexpr const char* kDsclPath = "/usr/bin/dscl";

// The user at the console with uid and gid; nullopt when nobody is logged in (the
// login window holds the console), when the name cannot be converted to UTF-8, or when
// SystemConfiguration or a function it needs is unavailable.
std::optional<ConsoleUserInfo> getConsoleUser(const Frameworks& fw);

// `dscl . -read /Users/<name> NFSHomeDirectory`: the output, trimmed, is the key, ": "
// and the path; the path is returned as printed. Errors: "resolving home for %s: %w"
// when the tool cannot be run or fails, "unexpected dscl output: %s" with the trimmed
// output when it has no ": ".
base::Result<std::string> dsclUserHome(const std::string& name,
                                       const std::string& dscl = kDsclPath);

// The console user's home: getConsoleUser, then dsclUserHome. Error when nobody is at
// the console: "no console user available".
base::Result<std::string> consoleUserHome(const Frameworks& fw,
                                          const std::string& dscl = kDsclPath);

}  // namespace platform::darwin
