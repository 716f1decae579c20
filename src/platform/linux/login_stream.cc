#include "platform/linux/login_stream.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "platform/linux/host.h"

namespace platform {

namespace {

bool moduleChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The fields of a PAM module's record of a failed authentication, as pam_syslog and
// the module write it: "pam_<module>(<service>:auth): authentication failure;" (the
// phrase in any letter case) and then
// space-separated key=value fields, empty values allowed, "user" last and running to
// the end, since it holds the name that was typed and that may contain anything, spaces
// and "rhost=" too. nullopt for any other message: the phrase alone proves nothing, as
// root daemons log text others choose (sshd's "Invalid user <name> from ...", sudo's
// "COMMAND=<command line>").
std::optional<std::map<std::string_view, std::string_view>> pamFailureFields(
    std::string_view message) {
  constexpr std::string_view kPam = "pam_";
  constexpr std::string_view kAuth = ":auth): ";
  constexpr std::string_view kFailure = "authentication failure;";
  if (!message.starts_with(kPam)) return std::nullopt;
  std::string_view m = message.substr(kPam.size());
  size_t i = 0;
  while (i < m.size() && moduleChar(m[i])) ++i;
  if (i == 0 || i == m.size() || m[i] != '(') return std::nullopt;
  m.remove_prefix(i + 1);
  // The service is the name the application gave PAM.
  i = 0;
  while (i < m.size() && m[i] > ' ' && m[i] != 0x7f && m[i] != ':' && m[i] != '(' && m[i] != ')')
    ++i;
  if (i == 0) return std::nullopt;
  m.remove_prefix(i);
  if (!m.starts_with(kAuth)) return std::nullopt;
  m.remove_prefix(kAuth.size());
  if (!base::EqualFold(m.substr(0, kFailure.size()), kFailure)) return std::nullopt;
  m.remove_prefix(kFailure.size());

  std::map<std::string_view, std::string_view> fields;
  while (!m.empty()) {
    if (m.front() == ' ') {
      m.remove_prefix(1);
      continue;
    }
    size_t eq = m.find('=');
    size_t space = m.find(' ');
    if (eq == 0 || eq == std::string_view::npos || space < eq) return std::nullopt;
    std::string_view key = m.substr(0, eq);
    m.remove_prefix(eq + 1);
    size_t end = key == "user" ? m.size() : std::min(m.find(' '), m.size());
    if (!fields.emplace(key, m.substr(0, end)).second) return std::nullopt;
    m.remove_prefix(end);
  }
  return fields;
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
  auto user = LinuxHost().ConsoleUser();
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
  const auto fields = pamFailureFields(message);
  if (!fields) return std::nullopt;
  // Remote attempts are network noise, not someone at the keyboard.
  if (auto rhost = fields->find("rhost"); rhost != fields->end() && !rhost->second.empty()) {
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
