#include "notify/http.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#ifdef KORVALEN_HAVE_CURL
#include <curl/curl.h>
#endif

namespace notify {

#ifdef KORVALEN_HAVE_CURL
namespace {

constexpr long kConnectTimeoutS = 10;
constexpr long kTimeoutS = 30;
// A Retry-After of more than an hour is taken as an hour.
constexpr std::chrono::seconds kMaxRetryAfter{3600};

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* resp = static_cast<HttpResponse*>(user);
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
      if (ec != std::errc() || p != value.data() + value.size()) {
        time_t when = curl_getdate(value.c_str(), nullptr);  // an HTTP date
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

base::Result<HttpResponse> Post(const HttpRequest& r, const Endpoints& ep) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  CURL* h = curl_easy_init();
  if (h == nullptr) return base::Fail("curl: cannot start a transfer");
  struct curl_slist* headers = nullptr;
  for (const auto& [name, value] : r.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" round trip before the body.
  headers = curl_slist_append(headers, "Expect:");
  HttpResponse resp;
  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kTimeoutS);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
#endif
  if (!ep.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ep.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, "korvalen-notify");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp);
  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  // curl's own message may name the host, never the path; the generic text is enough.
  if (rc != CURLE_OK) return base::Fail(curl_easy_strerror(rc));
  return resp;
}

#else

bool Available() { return false; }

base::Result<HttpResponse> Post(const HttpRequest&, const Endpoints&) {
  return base::Fail(kUnavailable);
}

#endif

}  // namespace notify
