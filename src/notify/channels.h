// The three channels `korvalen notify` delivers to, their settings from the
// configuration, and the HTTP request each makes of a message. Nothing here touches the
// network; secrets go into requests only, never into the texts returned for logging.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "notify/message.h"

namespace notify {

enum class Channel { kNtfy, kPushover, kWebhook };
inline constexpr std::array kAllChannels{Channel::kNtfy, Channel::kPushover, Channel::kWebhook};

std::string_view ChannelName(Channel c);
std::optional<Channel> ChannelFromName(std::string_view name);

// Where requests go besides the configuration's URLs, and the TLS trust: the real
// Pushover API and the system's CA store unless a test says otherwise.
struct Endpoints {
  std::string pushover_url = "https://api.pushover.net/1/messages.json";
  std::string ca_file;       // empty: the system's CA store
  std::string curl_library;  // empty: the system's libcurl
};

// The enabled channels. Each enabled channel whose settings cannot work is left out and
// described in `problems` as "<channel>: <what>" ("ntfy: topic is empty"), naming the
// setting but never its value.
std::vector<Channel> EnabledChannels(const config::ActionsConfig& a,
                                     std::vector<std::string>* problems);
bool IsEnabled(const config::ActionsConfig& a, Channel c);

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the sender signs the body with this key (the webhook's secret) in the
  // header X-Korvalen-Signature: sha256=<HmacSha256Hex>. Signing as it is sent keeps
  // libcrypto out of the process that only builds and queues requests.
  std::string signing_key;
  // The channel it is for: notify sends each channel's requests through a sender of its
  // own. Not part of what goes over the wire.
  Channel channel = Channel::kNtfy;
};

// The request for one message on one channel. `delivery_id` is the message's id, the
// same on every retry, sent to webhooks as X-Korvalen-Delivery.
base::Result<HttpRequest> BuildRequest(Channel c, const config::ActionsConfig& a,
                                       const Endpoints& ep, const Message& m,
                                       std::string_view delivery_id);

// application/x-www-form-urlencoded encoding of one value.
std::string FormEncode(std::string_view s);
// Lower-case hexadecimal HMAC-SHA256 of data under key (libcrypto, loaded on first use).
base::Result<std::string> HmacSha256Hex(std::string_view key, std::string_view data);
// A fresh random id of 32 hexadecimal digits.
std::string NewDeliveryId();

}  // namespace notify
