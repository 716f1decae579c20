#include "platform/linux/login_stream.h"

#include <charconv>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "platform/linux/console_user.h"

namespace platform {

namespace {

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

// The sender's uid as journald recorded it: decimal text in a string. A client cannot
// set a field whose name begins with an underscore.
std::optional<uint32_t> senderUid(const nlohmann::json& entry) {
  auto it = entry.find("_UID");
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  uint32_t uid = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, uid);
  if (text.empty() || ec != std::errc() || p != end) return std::nullopt;
  return uid;
}

std::optional<uint32_t> platformConsoleUid() {
  auto user = LinuxConsoleUser();
  if (!user) return std::nullopt;
  return user->uid;
}

}  // namespace

LoginStream LinuxLoginStream(ConsoleUidQuery console_uid) {
  if (!console_uid) console_uid = platformConsoleUid;
  return LoginStream{
      .program = "journalctl",
      .args = {"--follow", "--lines=0", "--output=json", "SYSLOG_FACILITY=4", "SYSLOG_FACILITY=10"},
      .match = [console_uid = std::move(console_uid)](
                   std::string_view line) { return LinuxMatchLoginLine(line, console_uid); },
  };
}

std::optional<std::string> LinuxMatchLoginLine(std::string_view line,
                                               const ConsoleUidQuery& console_uid) {
  if (line.empty() || line.front() != '{') return std::nullopt;
  nlohmann::json entry = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!entry.is_object()) return std::nullopt;
  // The journal writes MESSAGE as an array of bytes when it is not valid UTF-8; such an
  // entry is not a PAM record.
  auto msg = entry.find("MESSAGE");
  if (msg == entry.end() || !msg->is_string()) return std::nullopt;
  const std::string& message = msg->get_ref<const std::string&>();
  if (!base::ContainsFold(message, "authentication failure") || namesRemoteHost(message)) {
    return std::nullopt;
  }
  const std::optional<uint32_t> sender = senderUid(entry);
  if (!sender) return std::nullopt;
  if (*sender != 0 && (!console_uid || console_uid() != sender)) return std::nullopt;
  std::string process = stringMember(entry, "SYSLOG_IDENTIFIER");
  if (process.empty()) process = stringMember(entry, "_COMM");
  return process;
}

}  // namespace platform
