// Sending from a process of its own. The resident `korvalen notify` spends most of its
// life waiting; libcurl, its TLS stack and libcrypto would stay mapped in it for good
// after the first message. So it hands each request to a sender process (the program
// run as `korvalen __notify-send`), which loads them, sends and answers with the outcome,
// and which it ends once nothing has been sent for a while. The spool, the order and the
// retries stay with the resident Deliverer: a sender holds no state but the request in
// hand, and one that dies only fails that request, which the Deliverer then retries.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/subprocess.h"
#include "notify/channels.h"
#include "notify/http.h"

namespace notify {

class SenderProcess {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a sender may sit unused before EndIfIdle ends it.
  static constexpr std::chrono::seconds kIdle{3};
  // How long an answer may take: libcurl gives up on a request well before.
  static constexpr std::chrono::seconds kAnswerLimit{60};

  // `program args...` starts a sender. The process ignores SIGPIPE from then on, so
  // that a sender that died is an error on the write, not the end of this process.
  SenderProcess(std::string program, std::vector<std::string> args);
  ~SenderProcess();
  SenderProcess(const SenderProcess&) = delete;
  SenderProcess& operator=(const SenderProcess&) = delete;

  // Post (notify/http.h) done by the sender process, started when none runs.
  base::Result<HttpResponse> Post(const HttpRequest& r, const Endpoints& ep);
  // Kills the sender process at once, from any thread, so that a Post waiting for its
  // answer returns (with an error); every later Post fails without starting another.
  // For notify's stop: what was not delivered stays spooled.
  void Cancel();
  // Ends the sender when it has been unused for `idle` at `now` and is not busy.
  void EndIfIdle(Clock::time_point now, std::chrono::nanoseconds idle = kIdle);
  bool running();

 private:
  // One request and its answer; *lost tells that the sender failed to give one.
  base::Result<HttpResponse> Exchange(const std::string& frame, bool* lost);
  void EndLocked();

  const std::string program_;
  const std::vector<std::string> args_;
  std::mutex mu_;
  std::optional<base::Subprocess> proc_;
  // The running sender's pid (0: none), for Cancel, which must not wait for mu_.
  std::atomic<pid_t> pid_{0};
  std::atomic<bool> cancelled_{false};
  Clock::time_point last_used_{};
};

// The sender's side: reads requests from in_fd, sends each with Post and writes the
// outcome to out_fd, until in_fd ends (success) or carries something else than requests.
base::Status ServeSender(int in_fd, int out_fd);

}  // namespace notify
