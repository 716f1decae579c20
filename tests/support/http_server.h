// A small HTTP/1.1 server on 127.0.0.1 for the notify tests: it records every request
// (method, target, headers, body, arrival time) and answers each with the next scripted
// reply, or 200 once the script is used up. One request per connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testutil {

struct HttpRecord {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::chrono::steady_clock::time_point at;
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
};

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A throwaway certificate authority and a server certificate it signed for 127.0.0.1,
// written as PEM files into `dir`: ca.pem, cert.pem, key.pem. Needs OpenSSL; false
// without it or when a step fails.
struct TestPki {
  std::string ca_file, cert_file, key_file;
};
std::optional<TestPki> MakeTestPki(const std::string& dir);

class HttpServer {
 public:
  // With cert_file and key_file (PEM), it speaks TLS.
  HttpServer(std::string cert_file = "", std::string key_file = "");
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https for TLS).
  std::string Url() const;
  // Replies for the next requests, in order.
  void Script(std::vector<HttpReply> replies);
  // Every reply from now on, once the script is used up.
  void SetDefault(HttpReply reply);
  std::vector<HttpRecord> Requests();
  // Waits until at least n requests arrived; false after `within`.
  bool WaitForRequests(size_t n, std::chrono::milliseconds within = std::chrono::seconds(20));

 private:
  void Serve();
  void Handle(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  bool tls_ = false;
  void* ssl_ctx_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<HttpReply> script_;
  HttpReply default_;
  std::vector<HttpRecord> requests_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace testutil
