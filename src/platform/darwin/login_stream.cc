#include "platform/darwin/login_stream.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace platform {

namespace {

// The programs that check a password at the login and lock screens, where the sealed,
// SIP-protected system volume keeps them: a program of the same name anywhere else is
// anyone's.
constexpr std::string_view kTrustedImages[] = {
    "/System/Library/CoreServices/loginwindow.app/Contents/MacOS/loginwindow",
    "/System/Library/Frameworks/Security.framework/Versions/A/MachServices/"
    "SecurityAgent.bundle/Contents/MacOS/SecurityAgent",
    "/System/Library/Frameworks/Security.framework/Versions/A/XPCServices/"
    "authd.xpc/Contents/MacOS/authd",
};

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
  if (lower(message).find("failed to authenticate") == std::string::npos) return std::nullopt;
  // The image path is what the kernel ran; the process name is only what it calls itself.
  if (std::ranges::find(kTrustedImages, imagePath) == std::end(kTrustedImages)) return std::nullopt;
  return imagePath.substr(imagePath.rfind('/') + 1);
}

}  // namespace platform
