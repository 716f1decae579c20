// One accepted connection of the control socket: the server's socketClient. It reads
// request lines under an idle deadline and writes whole lines under a send deadline,
// both measured by a base::Clock. A deadline that passes while the operation waits on
// the socket shuts the connection down, which wakes it; one that passes while it is
// busy makes its next wait fail at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/line_scanner.h"
#include "core/command.h"

namespace core {

// The longest request line, line feed included.
inline constexpr size_t kMaxRequestLine = 64 * 1024;

// Always owned by a shared_ptr (deadline timers hold weak references to it).
class socketClient : public std::enable_shared_from_this<socketClient> {
 public:
  // `conn` must be a non-blocking stream socket on which sends never raise SIGPIPE.
  socketClient(base::UniqueFd conn, std::string remote, uint32_t uid, base::Clock& clock,
               base::Duration send_timeout);
  ~socketClient();
  socketClient(const socketClient&) = delete;
  socketClient& operator=(const socketClient&) = delete;

  // Writes `value` as one compact JSON line. Replies and broadcasts may call it from any
  // task; one line is written whole before the next begins. Gives up when the line is
  // not written within the send timeout. A failed or cut-short write shuts the
  // connection down, since a partial line would corrupt every later one.
  base::Status send(const WriteJsonFunc& value);
  // The same for a line already encoded, line feed included.
  base::Status sendLine(std::string_view line);

  // The next request line, without its line feed and a carriage return before it;
  // nullopt at the end of the stream (an unterminated last line is still returned).
  // The whole line must arrive within `idle` from the call. Errors: a line longer than
  // kMaxRequestLine, the idle deadline, a failed read. Only one task may read.
  base::Result<std::optional<std::string>> readLine(base::Duration idle);

  // Shuts the connection down in both directions, waking a blocked reader or writer;
  // repeating it is harmless. The descriptor itself is closed only when the last
  // reference goes, so no task can ever use a number the system handed out again.
  void close();

  const std::string& remote() const { return remote_; }
  uint32_t uid() const { return uid_; }

 private:
  struct deadline {
    std::mutex mu;
    uint64_t generation = 0;
    std::unique_ptr<base::Timer> timer;
    base::TimePoint at;
    bool expired = false;
    bool waiting = false;  // the operation is blocked in poll
  };

  void arm(deadline& d, base::Duration timeout);
  void disarm(deadline& d);
  void expire(deadline& d, uint64_t generation);
  bool passed(deadline& d);
  // Waits until the socket is ready for `events` (or hung up); false once `d` passed.
  bool waitReady(short events, deadline& d);
  base::Status writeAll(std::string_view line);

  base::UniqueFd conn_;
  const std::string remote_;
  const uint32_t uid_;
  base::Clock& clock_;
  const base::Duration send_timeout_;

  std::mutex mu_;  // serialises writes
  deadline read_deadline_;
  deadline write_deadline_;

  base::LineScanner scanner_{kMaxRequestLine, base::OverLong::kFail};  // the reading task's
};

}  // namespace core
