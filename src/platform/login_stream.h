// The system's stream of authentication records, which the failed-login trigger reads:
// the program to run and how to recognise a failed attempt in one line of its output.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Given one output line (without its line feed), the name of the process that reported
// a failed login, or nullopt for every other line (headers, foreign or malformed text).
using LoginLineMatcher = std::function<std::optional<std::string>(std::string_view line)>;

struct LoginStream {
  std::string program;            // looked up on PATH
  std::vector<std::string> args;  // without the program name
  LoginLineMatcher match;
};

// The stream of this host: the unified log on macOS, the journal elsewhere.
LoginStream SystemLoginStream();

}  // namespace platform
