// One HTTP POST through libcurl, with the system's CA store and certificate checks on.
// libcurl is opened at the first call (notify/net_libs.h). A build without libcurl's and
// OpenSSL's headers (the macOS cross build) answers every call with an error, and
// Available() tells so beforehand.
#pragma once

#include <chrono>
#include <optional>

#include "base/error.h"
#include "notify/channels.h"

namespace notify {

struct HttpResponse {
  long status = 0;
  std::optional<std::chrono::seconds> retry_after;  // from a Retry-After header
};

// Whether this build can send at all.
bool Available();
// The text `notify` answers with when it cannot.
inline constexpr const char* kUnavailable =
    "notify is not available: korvalen was built without libcurl and OpenSSL";

// Sends the request, signed when it carries a signing key; an answer of any status is a
// value, only a failure to get one (connection, TLS, timeout) is an error. Error texts
// never include the URL, headers or body, which can hold secrets.
base::Result<HttpResponse> Post(const HttpRequest& r, const Endpoints& ep);

}  // namespace notify
