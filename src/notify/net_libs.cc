/*
 * Opens libcurl and libcrypto at run time and hands out tables of their functions. Both loaders
 * work alike: under a lock they return the table from an earlier call, or else open the library,
 * look up every function, and store the table only once all were found. A failure is not stored,
 * so the next call tries again.
 */
#include "notify/net_libs.h"

#include <dlfcn.h>

#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/build_os.h"
#include "base/symbols.h"

#ifdef KORVALEN_HAVE_OPENSSL
#include <openssl/hmac.h>
#include <openssl/opensslv.h>
#endif

namespace notify {
namespace {

// The caller passes an empty `why`, which is how the first failure is told from later ones.
// RTLD_NOW makes unresolved symbols fail here rather than in the middle of a send.
[[maybe_unused]] void* Open(const std::vector<std::string>& names, std::string* why) {
  for (const auto& name : names) {
    ::dlerror();
    if (void* h = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
    // The first name's reason is the telling one; the others are fallbacks.
    if (why->empty()) {
      // Read once into a variable, because dlerror clears its message when read.
      const char* e = ::dlerror();
      *why = e != nullptr ? e : name + ": unknown error";
    }
  }
  return nullptr;
}

}  // namespace

#ifdef KORVALEN_HAVE_CURL
base::Result<const CurlApi*> LoadCurl(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<CurlApi>> loaded;
  // Held through loading and global_init, so threads sending for the first time together
  // initialise the library once.
  std::lock_guard lock(mu);
  if (auto it = loaded.find(path); it != loaded.end()) return it->second.get();

  std::vector<std::string> names{path};
  if (path.empty()) {
    names = base::kBuiltForMacOS ? std::vector<std::string>{"/usr/lib/libcurl.4.dylib"}
                                 : std::vector<std::string>{"libcurl.so.4", "libcurl-gnutls.so.4"};
  }
  std::string why;
  void* h = Open(names, &why);
  if (h == nullptr) return base::Fail("cannot load libcurl: " + why);
  auto api = std::make_unique<CurlApi>();
  CURLcode (*global_init)(long) = nullptr;
  base::SymbolBinder bind(h);
  bind("curl_global_init", global_init);
  bind("curl_easy_init", api->easy_init);
  bind("curl_easy_setopt", api->easy_setopt);
  bind("curl_easy_perform", api->easy_perform);
  bind("curl_easy_getinfo", api->easy_getinfo);
  bind("curl_easy_cleanup", api->easy_cleanup);
  bind("curl_easy_strerror", api->easy_strerror);
  bind("curl_slist_append", api->slist_append);
  bind("curl_slist_free_all", api->slist_free_all);
  bind("curl_getdate", api->getdate);
  // Checked before anything in the library is called, so no null pointer is used and closing it
  // again is possible.
  if (!bind.missing().empty()) {
    ::dlclose(h);
    return base::Fail("libcurl lacks " + bind.missing());
  }
  if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return base::Fail("libcurl: global initialisation failed");
  }
  // The map owns the table through a unique_ptr and drops no entry, so the pointer stays valid as
  // other paths are added.
  return (loaded[path] = std::move(api)).get();
}
#endif

#ifdef KORVALEN_HAVE_OPENSSL
base::Result<const CryptoApi*> LoadCrypto() {
#ifdef KORVALEN_CRYPTO_LINKED
  static const CryptoApi linked{&EVP_sha256, &HMAC};
  return &linked;
#else
// Two steps, so that the macro is expanded before it is quoted: a version of 3 gives
// "libcrypto.so.3", where a single step would quote the macro's name.
#define KORVALEN_STR2(x) #x
#define KORVALEN_STR(x) KORVALEN_STR2(x)
#ifdef OPENSSL_SHLIB_VERSION
  constexpr std::string_view kName = "libcrypto.so." KORVALEN_STR(OPENSSL_SHLIB_VERSION);
#else
  // This macro is already a string literal and joins the name without quoting.
  constexpr std::string_view kName = "libcrypto.so." SHLIB_VERSION_NUMBER;
#endif
  static std::mutex mu;
  static std::unique_ptr<CryptoApi> loaded;
  std::lock_guard lock(mu);
  if (loaded) return loaded.get();
  std::string why;
  void* h = Open({std::string(kName)}, &why);
  if (h == nullptr) return base::Fail("cannot load libcrypto: " + why);
  auto api = std::make_unique<CryptoApi>();
  base::SymbolBinder bind(h);
  bind("EVP_sha256", api->sha256);
  bind("HMAC", api->hmac);
  if (!bind.missing().empty()) {
    ::dlclose(h);
    return base::Fail("libcrypto lacks " + bind.missing());
  }
  loaded = std::move(api);
  return loaded.get();
#endif
}
#endif

}  // namespace notify
