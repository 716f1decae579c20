/*
 * Answers HTTP requests one connection at a time, so that tests can look at what a client sent and
 * choose what it gets back. The constructor loads the TLS files if given, listens, and then starts
 * the one thread that runs Serve, which passes each accepted connection to Handle. Handle reads a
 * request, stores it, takes a reply and writes it. The test's thread and the serving thread share
 * script_, default_, requests_ and stopping_ under mu_, and cv_ tells waiting tests of a new
 * request. MakeTestPki writes the files for a TLS server beforehand.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "base/fd.h"

#ifdef KORVALEN_TEST_HAVE_OPENSSL
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#endif

namespace testutil {
namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Reads and writes the one connection, plain or through TLS.
struct Conn {
  int fd;
  void* ssl = nullptr;
  long Read(char* buf, size_t n) {
#ifdef KORVALEN_TEST_HAVE_OPENSSL
    if (ssl) return SSL_read(static_cast<SSL*>(ssl), buf, static_cast<int>(n));
#endif
    return ::read(fd, buf, n);
  }
  void Write(const std::string& s) {
#ifdef KORVALEN_TEST_HAVE_OPENSSL
    if (ssl) {
      // The socket blocks on writes and partial writes are off by default, so one call sends the
      // whole reply or fails.
      SSL_write(static_cast<SSL*>(ssl), s.data(), static_cast<int>(s.size()));
      return;
    }
#endif
    size_t off = 0;
    while (off < s.size()) {
      long n = base::SendNoSignal(fd, s.data() + off, s.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
};

}  // namespace

#ifdef KORVALEN_TEST_HAVE_OPENSSL
namespace {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;

// A certificate for `cn` with `key`, signed by `issuer_key` (self-signed when the issuer
// is null); a CA when `ca`, else a server certificate for 127.0.0.1.
Cert Issue(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
           long serial) {
  Cert c(X509_new());
  if (!c) return nullptr;
  // The field counts from zero, so 2 means X.509 v3, which the extensions below need.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 24L * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // A verifier finds the issuer by matching this name with the issuer's subject, so it must be
  // copied from there.
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The "hash" key identifier is computed from the public key of the subject given here, so the
  // key has to be set before the extensions are made.
  X509V3_set_ctx(&ctx, issuer ? issuer : c.get(), c.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    bool ok = X509_add_ext(c.get(), ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
  };
  bool ok = ca ? add(NID_basic_constraints, "critical,CA:TRUE") &&
                     add(NID_key_usage, "critical,keyCertSign,cRLSign") &&
                     add(NID_subject_key_identifier, "hash")
               : add(NID_basic_constraints, "critical,CA:FALSE") &&
                     add(NID_subject_alt_name, "IP:127.0.0.1") &&
                     add(NID_ext_key_usage, "serverAuth");
  // Signing comes last because the signature covers all the fields set above.
  if (!ok || X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) return nullptr;
  return c;
}

bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

}  // namespace
#endif

std::optional<TestPki> MakeTestPki(const std::string& dir) {
#ifdef KORVALEN_TEST_HAVE_OPENSSL
  // The CA's private key stays in memory and is gone on return; only its certificate is written,
  // so no later certificate can be signed by this CA.
  Key ca_key(EVP_EC_gen("P-256"));
  Key key(EVP_EC_gen("P-256"));
  if (!ca_key || !key) return std::nullopt;
  Cert ca = Issue(ca_key.get(), "Korvalen test CA", nullptr, nullptr, true, 1);
  if (!ca) return std::nullopt;
  Cert cert = Issue(key.get(), "127.0.0.1", ca.get(), ca_key.get(), false, 2);
  if (!cert) return std::nullopt;
  TestPki pki{dir + "/ca.pem", dir + "/cert.pem", dir + "/key.pem"};
  if (!WritePem(pki.ca_file, ca.get(), nullptr) || !WritePem(pki.cert_file, cert.get(), nullptr) ||
      !WritePem(pki.key_file, nullptr, key.get())) {
    return std::nullopt;
  }
  return pki;
#else
  (void)dir;
  return std::nullopt;
#endif
}

HttpServer::HttpServer(std::string cert_file, std::string key_file) {
#ifndef KORVALEN_TEST_HAVE_OPENSSL
  (void)key_file;
  (void)ssl_ctx_;
#endif
  if (!cert_file.empty()) {
#ifdef KORVALEN_TEST_HAVE_OPENSSL
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("test TLS server: cannot load certificate or key");
    }
    ssl_ctx_ = ctx;
    tls_ = true;
#else
    throw std::runtime_error("test TLS server: built without OpenSSL");
#endif
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, so the kernel picks a free one, which is read back below; servers
  // running side by side don't collide.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("test HTTP server: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because Serve and Handle read the members set above without a lock.
  thread_ = std::thread([this] { Serve(); });
}

HttpServer::~HttpServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Joined before the close, so the serving thread can't poll or accept on a descriptor number
  // that has been reused.
  thread_.join();
  ::close(listen_fd_);
#ifdef KORVALEN_TEST_HAVE_OPENSSL
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
#endif
}

std::string HttpServer::Url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void HttpServer::Script(std::vector<HttpReply> replies) {
  std::lock_guard lock(mu_);
  // Replaces what is left of an earlier script; it does not append.
  script_.assign(replies.begin(), replies.end());
}

void HttpServer::SetDefault(HttpReply reply) {
  std::lock_guard lock(mu_);
  default_ = std::move(reply);
}

std::vector<HttpRecord> HttpServer::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

bool HttpServer::WaitForRequests(size_t n, std::chrono::milliseconds within) {
  std::unique_lock lock(mu_);
  // Counts from the server's start, not from this call: after 2 requests, waiting for 3 needs just
  // one more.
  return cv_.wait_for(lock, within, [&] { return requests_.size() >= n; });
}

void HttpServer::Serve() {
  for (;;) {
    // The 200 ms limit bounds how long a stop can go unnoticed while idle; if poll fails, revents
    // is still 0 and the loop goes round again.
    struct pollfd p = {listen_fd_, POLLIN, 0};
    ::poll(&p, 1, 200);
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    if ((p.revents & POLLIN) == 0) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    Handle(fd);
    ::close(fd);
  }
}

void HttpServer::Handle(int fd) {
  // Connections are served one after another, so a silent client must not hold up the rest for
  // long: each read gives up after 5 seconds.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Conn c{fd};
#ifdef KORVALEN_TEST_HAVE_OPENSSL
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {  // a client that refused our certificate
      SSL_free(ssl);
      return;
    }
    c.ssl = ssl;
  }
#endif
  std::string data;
  char buf[4096];
  size_t head_end = std::string::npos;
  // Searches the whole buffer again after each read, since the blank line may be split between two
  // reads.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    long n = c.Read(buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (head_end != std::string::npos) {
    HttpRecord r;
    r.at = std::chrono::steady_clock::now();
    std::string head = data.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    // For "POST /hook HTTP/1.1" sp1 is 4 and sp2 is 10, so the method is the first 4 characters
    // and the target the 5 from position 5.
    r.method = first.substr(0, sp1);
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string h = head.substr(pos, e - pos);
      auto colon = h.find(':');
      if (colon != std::string::npos) {
        r.headers[Lower(h.substr(0, colon))] = Trim(h.substr(colon + 1));
      }
      pos = e + 2;
    }
    size_t want = 0;
    if (auto it = r.headers.find("content-length"); it != r.headers.end()) {
      want = std::stoul(it->second);
    }
    // Body bytes that came along with the head start after the 4-byte separator; the loop then
    // reads what Content-Length still lacks.
    r.body = data.substr(head_end + 4);
    while (r.body.size() < want) {
      long n = c.Read(buf, sizeof buf);
      if (n <= 0) break;
      r.body.append(buf, static_cast<size_t>(n));
    }
    HttpReply reply;
    {
      std::lock_guard lock(mu_);
      // The reply is taken and the request stored under one lock and before the answer is written,
      // so a client that has its answer is already in Requests().
      if (!script_.empty()) {
        reply = script_.front();
        script_.pop_front();
      } else {
        reply = default_;
      }
      requests_.push_back(r);
    }
    cv_.notify_all();
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) +
                      "\r\nContent-Length: 0\r\nConnection: close\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    c.Write(out + "\r\n");
  }
#ifdef KORVALEN_TEST_HAVE_OPENSSL
  if (ssl) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
#endif
}

}  // namespace testutil
