// Runs the real korvalen binary as a daemon for end-to-end tests: its standard output
// is read line by line, and its control socket is reachable through Request.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace testutil {

class Daemon {
 public:
  // Starts `korvalen <args>` with `env` ("NAME=value") added. When `as_user` is set the
  // child drops to that uid/gid before exec (tests run as root in CI).
  Daemon(const std::vector<std::string>& args, const std::vector<std::string>& env,
         std::optional<std::pair<uid_t, gid_t>> as_user = std::nullopt);
  ~Daemon();

  // The next line of standard output, or nullopt when none arrives in time or the
  // output ended.
  std::optional<std::string> NextLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads lines until one satisfies pred (the line parsed as JSON); the skipped lines
  // are kept in Skipped().
  std::optional<nlohmann::json> NextMatching(
      const std::function<bool(const nlohmann::json&)>& pred,
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Sends SIGTERM and waits; returns the exit status (128 + signal when killed).
  int Terminate();
  // Closes our end of the daemon's standard output, as a reader that went away would.
  void CloseStdout();
  // Waits for the process to end by itself; -1 when it is still running after timeout.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  pid_t pid() const { return pid_; }
  // Everything written on standard error (complete after Terminate).
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string err_path_;
  std::string buf_;
  int status_ = -1;
};

// One request on a control socket: connects, sends {"id":"t-1","cmd":cmd,"data":data}
// (without "data" when none is given), and returns the reply, skipping broadcast lines
// (kept in `broadcasts` when given).
std::optional<nlohmann::json> Request(const std::string& socket_path, const std::string& cmd);
std::optional<nlohmann::json> Request(const std::string& socket_path, const std::string& cmd,
                                      const nlohmann::json& data,
                                      std::vector<nlohmann::json>* broadcasts = nullptr);

// A client that stays connected and collects broadcast lines.
class Listener {
 public:
  explicit Listener(const std::string& socket_path);
  ~Listener();
  bool connected() const { return fd_ >= 0; }
  std::optional<nlohmann::json> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  int fd_ = -1;
  std::string buf_;
};

// Waits until something accepts connections on path.
bool WaitForSocket(const std::string& path,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace testutil
