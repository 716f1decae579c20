/*
 * Carries out one blocking POST with a libcurl handle of its own and reduces the answer to a
 * status and an optional wait. Post first gets the function table and any signature, then sets up
 * the transfer and runs it. During the run libcurl calls OnHeader, which fills in the same
 * HttpResponse that Post returns; the response body is thrown away.
 */
#include "notify/http.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <ctime>
#include <string>

#include "notify/net_libs.h"

namespace notify {

#ifdef KORVALEN_HAVE_CURL
namespace {

constexpr long kConnectTimeoutS = 10;
constexpr long kTimeoutS = 30;
// A Retry-After of more than an hour is taken as an hour.
constexpr std::chrono::seconds kMaxRetryAfter{3600};

// Without a write callback libcurl prints the body to stdout. Returning less than the full size
// would abort the transfer.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

struct HeaderSink {
  const CurlApi* curl;
  HttpResponse* resp;
};

// Gets one header line at a time, not null-terminated. Any return but size * n fails the transfer,
// so an unusable value is just ignored.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<HeaderSink*>(user);
  HttpResponse* resp = sink->resp;
  std::string_view line(data, size * n);
  constexpr std::string_view kName = "retry-after:";
  if (line.size() > kName.size()) {
    bool match = true;
    for (size_t i = 0; i < kName.size() && match; ++i) {
      match = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i]))) == kName[i];
    }
    if (match) {
      std::string value(line.substr(kName.size()));
      auto start = value.find_first_not_of(" \t");
      auto end = value.find_last_not_of(" \t\r\n");
      if (start != std::string::npos) value = value.substr(start, end - start + 1);
      long long secs = -1;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
      // Only a value that is a number to its last character counts as seconds: "120" gives 120,
      // while a date goes to getdate, which returns -1 when it cannot read it. A date gone by
      // becomes 0; "-5" stays negative and is ignored below.
      if (ec != std::errc() || p != value.data() + value.size()) {
        time_t when = sink->curl->getdate(value.c_str(), nullptr);  // an HTTP date
        secs = when < 0 ? -1 : static_cast<long long>(when - std::time(nullptr));
        if (when >= 0 && secs < 0) secs = 0;
      }
      if (secs >= 0) {
        resp->retry_after = std::min(std::chrono::seconds(secs), kMaxRetryAfter);
      }
    }
  }
  return size * n;
}

}  // namespace

bool Available() { return true; }

// Loading and signing come before easy_init, so their early returns have no handle or list to
// free.
base::Result<HttpResponse> Post(const HttpRequest& r, const Endpoints& ep) {
  auto loaded = LoadCurl(ep.curl_library);
  if (!loaded) return std::unexpected(loaded.error());
  const CurlApi& curl = **loaded;
  std::string signature;
  if (!r.signing_key.empty()) {
    auto mac = HmacSha256Hex(r.signing_key, r.body);
    if (!mac) return std::unexpected(mac.error());
    signature = "X-Korvalen-Signature: sha256=" + *mac;
  }

  CURL* h = curl.easy_init();
  if (h == nullptr) return base::Fail("curl: cannot start a transfer");
  struct curl_slist* headers = nullptr;
  for (const auto& [name, value] : r.headers) {
    headers = curl.slist_append(headers, (name + ": " + value).c_str());
  }
  if (!signature.empty()) headers = curl.slist_append(headers, signature.c_str());
  // No "Expect: 100-continue" round trip before the body.
  headers = curl.slist_append(headers, "Expect:");
  HttpResponse resp;
  HeaderSink sink{&curl, &resp};
  curl.easy_setopt(h, CURLOPT_URL, r.url.c_str());
  curl.easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl keeps only this pointer, so the body must stay unchanged until easy_perform returns.
  curl.easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
  curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
  curl.easy_setopt(h, CURLOPT_TIMEOUT, kTimeoutS);
  // A 3xx comes back as the status itself, which Deliverer::TryOne retries like a 5xx.
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
#if LIBCURL_VERSION_NUM >= 0x075500
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
#endif
  if (!ep.ca_file.empty()) curl.easy_setopt(h, CURLOPT_CAINFO, ep.ca_file.c_str());
  curl.easy_setopt(h, CURLOPT_USERAGENT, "korvalen-notify");
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl.easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  CURLcode rc = curl.easy_perform(h);
  if (rc == CURLE_OK) curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  // The handle reads this list during the transfer, so it is freed only afterwards.
  curl.slist_free_all(headers);
  curl.easy_cleanup(h);
  // curl's own message may name the host, never the path; the generic text is enough.
  if (rc != CURLE_OK) return base::Fail(curl.easy_strerror(rc));
  return resp;
}

#else

bool Available() { return false; }

base::Result<HttpResponse> Post(const HttpRequest&, const Endpoints&) {
  return base::Fail(kUnavailable);
}

#endif

}  // namespace notify
