/*
 * Turns one notification message into the HTTP request a given channel expects, and decides which
 * channels are configured well enough to be used. EnabledChannels sifts the configuration, and
 * BuildRequest then fills in URL, headers and body for one channel without checking those settings
 * again. The delivery id is passed in by the caller, and NewDeliveryId can make one. Nothing here
 * sends a request, and the functions share no mutable state.
 */
#include "notify/channels.h"

#include <random>

#include <fmt/format.h>

#include "base/json.h"
#include "notify/net_libs.h"

namespace notify {
namespace {

bool IsHttpUrl(std::string_view url) {
  auto rest = [&](std::string_view scheme) {
    return url.size() > scheme.size() && url.substr(0, scheme.size()) == scheme;
  };
  return rest("http://") || rest("https://");
}

}  // namespace

std::string_view ChannelName(Channel c) {
  switch (c) {
    case Channel::kNtfy:
      return "ntfy";
    case Channel::kPushover:
      return "pushover";
    case Channel::kWebhook:
      return "webhook";
  }
  // Reached only by a value that matches no case above.
  return "?";
}

// Searches through ChannelName, so the two directions cannot disagree. The match is exact: "Ntfy"
// gives no channel.
std::optional<Channel> ChannelFromName(std::string_view name) {
  for (Channel c : kAllChannels) {
    if (ChannelName(c) == name) return c;
  }
  return std::nullopt;
}

bool IsEnabled(const config::ActionsConfig& a, Channel c) {
  switch (c) {
    case Channel::kNtfy:
      return a.Ntfy.Enabled;
    case Channel::kPushover:
      return a.Pushover.Enabled;
    case Channel::kWebhook:
      return a.Webhook.Enabled;
  }
  return false;
}

std::vector<Channel> EnabledChannels(const config::ActionsConfig& a,
                                     std::vector<std::string>* problems) {
  std::vector<Channel> out;
  // A channel that is switched off is skipped without a problem being reported. For one that is
  // on, the loop runs through all faults instead of stopping at the first, so the user sees them
  // together; `problems` may be null.
  auto check = [&](Channel c, std::initializer_list<std::pair<bool, const char*>> faults) {
    if (!IsEnabled(a, c)) return;
    bool ok = true;
    for (const auto& [bad, what] : faults) {
      if (!bad) continue;
      ok = false;
      if (problems) problems->push_back(fmt::format("{}: {}", ChannelName(c), what));
    }
    if (ok) out.push_back(c);
  };
  // The URL check is guarded by a non-empty test so that an empty server is reported once, not
  // twice.
  check(Channel::kNtfy,
        {{a.Ntfy.Topic.empty(), "topic is empty"},
         {a.Ntfy.Server.empty(), "server is empty"},
         {!a.Ntfy.Server.empty() && !IsHttpUrl(a.Ntfy.Server), "server is not an http(s) URL"}});
  check(Channel::kPushover, {{a.Pushover.AppToken.empty(), "app_token is empty"},
                             {a.Pushover.UserKey.empty(), "user_key is empty"}});
  check(Channel::kWebhook,
        {{a.Webhook.URL.empty(), "url is empty"},
         {!a.Webhook.URL.empty() && !IsHttpUrl(a.Webhook.URL), "url is not an http(s) URL"}});
  return out;
}

std::string FormEncode(std::string_view s) {
  std::string out;
  // The byte must be unsigned: a negative char would not format as two hex digits. "a b&é" in
  // UTF-8 becomes "a+b%26%C3%A9".
  for (unsigned char ch : s) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
        ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

base::Result<std::string> HmacSha256Hex(std::string_view key, std::string_view data) {
#ifdef KORVALEN_HAVE_OPENSSL
  auto crypto = LoadCrypto();
  if (!crypto) return std::unexpected(crypto.error());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if ((*crypto)->hmac((*crypto)->sha256(), key.data(), static_cast<int>(key.size()),
                      reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac,
                      &len) == nullptr) {
    return base::Fail("HMAC-SHA256 failed");
  }
  std::string hex;
  // Two digits per byte, zero-padded, so the 32-byte digest always gives 64 lowercase characters.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", mac[i]);
  return hex;
#else
  (void)key;
  (void)data;
  return base::Fail("built without OpenSSL: cannot sign webhook messages");
#endif
}

std::string NewDeliveryId() {
  std::random_device rd;
  std::string id;
  // Padding each 32-bit draw to eight digits keeps the id at 32 characters: a draw of 42 adds
  // "0000002a".
  for (int i = 0; i < 4; ++i) id += fmt::format("{:08x}", static_cast<uint32_t>(rd()));
  return id;
}

base::Result<HttpRequest> BuildRequest(Channel c, const config::ActionsConfig& a,
                                       const Endpoints& ep, const Message& m,
                                       std::string_view delivery_id) {
  HttpRequest r;
  r.channel = c;
  switch (c) {
    case Channel::kNtfy: {
      std::string server = a.Ntfy.Server;
      while (!server.empty() && server.back() == '/') server.pop_back();
      r.url = server + "/" + a.Ntfy.Topic;
      r.headers = {{"Title", m.title},
                   {"Priority", m.urgent ? "high" : "default"},
                   {"Content-Type", "text/plain; charset=utf-8"}};
      std::string tags;
      for (const auto& t : m.tags) tags += (tags.empty() ? "" : ",") + t;
      if (!tags.empty()) r.headers.emplace_back("Tags", tags);
      r.body = m.text;
      break;
    }
    case Channel::kPushover:
      r.url = ep.pushover_url;
      r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
      // Each text value is encoded on its own, so an "&" or "=" in a title cannot start another
      // field.
      r.body = fmt::format("token={}&user={}&title={}&message={}&priority={}",
                           FormEncode(a.Pushover.AppToken), FormEncode(a.Pushover.UserKey),
                           FormEncode(m.title), FormEncode(m.text), m.urgent ? 1 : 0);
      break;
    case Channel::kWebhook: {
      r.url = a.Webhook.URL;
      base::json::Writer w;
      w.BeginObject().Field("delivery", delivery_id).Field("kind", m.kind);
      w.Field("title", m.title).Field("text", m.text).Key("event");
      // An empty event becomes null, which keeps the key present and the object valid. Otherwise
      // the text must already be JSON, since it is not written as a string.
      if (m.event.empty()) {
        w.Null();
      } else {
        w.Raw(m.event);
      }
      w.EndObject();
      r.body = w.Take();
      r.headers = {{"Content-Type", "application/json"},
                   {"X-Korvalen-Delivery", std::string(delivery_id)}};
      // The secret is carried beside the request, not in its headers or body; no signature is
      // computed here.
      r.signing_key = a.Webhook.Secret;
      break;
    }
  }
  return r;
}

}  // namespace notify
