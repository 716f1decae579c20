#include "platform/darwin/login_stream.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace platform {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

LoginStream DarwinLoginStream() {
  return LoginStream{
      .program = "log",
      .args = {"stream", "--predicate", std::string(kDarwinLoginPredicate), "--style", "ndjson"},
      .match = DarwinMatchLoginLine,
  };
}

std::optional<std::string> DarwinMatchLoginLine(std::string_view line) {
  if (line.empty() || line.front() != '{') return std::nullopt;
  auto parsed = base::json::Parse(line);
  if (!parsed) return std::nullopt;
  std::string process, imagePath, message;
  base::json::ObjectReader reader(*parsed, "logEntry");
  reader.Read("process", process).Read("processImagePath", imagePath).Read("eventMessage", message);
  if (!reader.status()) return std::nullopt;
  if (process.empty()) process = imagePath.substr(imagePath.rfind('/') + 1);
  if (lower(message).find("failed to authenticate") == std::string::npos) return std::nullopt;
  const std::string p = lower(process);
  if (p != "loginwindow" && p != "securityagent") return std::nullopt;
  return process;
}

}  // namespace platform
