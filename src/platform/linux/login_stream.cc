#include "platform/linux/login_stream.h"

#include <nlohmann/json.hpp>

namespace platform {

namespace {

bool containsFold(std::string_view haystack, std::string_view needle) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (needle.size() > haystack.size()) return false;
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    size_t j = 0;
    while (j < needle.size() && lower(haystack[i + j]) == lower(needle[j])) ++j;
    if (j == needle.size()) return true;
  }
  return false;
}

bool namesRemoteHost(std::string_view message) {
  constexpr std::string_view kKey = "rhost=";
  for (size_t at = message.find(kKey); at != std::string_view::npos;
       at = message.find(kKey, at + 1)) {
    size_t next = at + kKey.size();
    if (next < message.size() && message[next] != ' ') return true;
  }
  return false;
}

std::string stringMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

LoginStream LinuxLoginStream() {
  return LoginStream{
      .program = "journalctl",
      .args = {"--follow", "--lines=0", "--output=json", "SYSLOG_FACILITY=4", "SYSLOG_FACILITY=10"},
      .match = LinuxMatchLoginLine,
  };
}

std::optional<std::string> LinuxMatchLoginLine(std::string_view line) {
  if (line.empty() || line.front() != '{') return std::nullopt;
  nlohmann::json entry = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!entry.is_object()) return std::nullopt;
  // The journal writes MESSAGE as an array of bytes when it is not valid UTF-8; such an
  // entry is not a PAM record.
  auto msg = entry.find("MESSAGE");
  if (msg == entry.end() || !msg->is_string()) return std::nullopt;
  const std::string& message = msg->get_ref<const std::string&>();
  if (!containsFold(message, "authentication failure") || namesRemoteHost(message)) {
    return std::nullopt;
  }
  std::string process = stringMember(entry, "SYSLOG_IDENTIFIER");
  if (process.empty()) process = stringMember(entry, "_COMM");
  return process;
}

}  // namespace platform
