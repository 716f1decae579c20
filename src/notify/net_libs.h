// The network libraries notify sends with, opened when it first sends rather than linked:
// the program (and so the root daemon, which never sends) does not map libcurl, its TLS
// stack or libcrypto, and the resident `korvalen notify` leaves sending to a short-lived
// process of its own (notify/sender.h). Each library is bound through a small table of
// the few functions used. A library that is missing or lacks a function is an error on
// the send that needed it, naming the library, never a crash.
#pragma once

#include <string>

#include "base/error.h"

#ifdef KORVALEN_HAVE_CURL
#include <curl/curl.h>
#endif
#ifdef KORVALEN_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace notify {

#ifdef KORVALEN_HAVE_CURL
struct CurlApi {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  time_t (*getdate)(const char*, const time_t*);
};

// libcurl from `path`, or the system's when it is empty (libcurl.so.4, else
// libcurl-gnutls.so.4; /usr/lib/libcurl.4.dylib on macOS), initialised once. Kept loaded
// for the rest of the process. Thread-safe.
// Error: "cannot load libcurl: <the loader's reason>", "libcurl lacks <function>".
base::Result<const CurlApi*> LoadCurl(const std::string& path);
#endif

#ifdef KORVALEN_HAVE_OPENSSL
struct CryptoApi {
  const EVP_MD* (*sha256)();
  unsigned char* (*hmac)(const EVP_MD*, const void*, int, const unsigned char*, size_t,
                         unsigned char*, unsigned int*);
};

// libcrypto for the HMAC of webhook signatures. On macOS, where it is not part of the
// system, the build links it and this only hands out its functions.
// Error: "cannot load libcrypto: <the loader's reason>", "libcrypto lacks <function>".
base::Result<const CryptoApi*> LoadCrypto();
#endif

}  // namespace notify
