#include "core/socket_client.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <span>

namespace core {
namespace {

base::Error TimeoutError(std::string_view op) {
  return base::Error(fmt::format("{}: i/o timeout", op));
}

}  // namespace

socketClient::socketClient(base::UniqueFd conn, std::string remote, uint32_t uid,
                           base::Clock& clock, base::Duration send_timeout)
    : conn_(std::move(conn)),
      remote_(std::move(remote)),
      uid_(uid),
      clock_(clock),
      send_timeout_(send_timeout) {}

socketClient::~socketClient() {
  disarm(read_deadline_);
  disarm(write_deadline_);
}

void socketClient::close() { ::shutdown(conn_.get(), SHUT_RDWR); }

// --- deadlines ---

void socketClient::arm(deadline& d, base::Duration timeout) {
  std::lock_guard lock(d.mu);
  if (d.timer) d.timer->Stop();
  uint64_t generation = ++d.generation;
  d.expired = false;
  d.at = clock_.Now() + std::chrono::duration_cast<base::TimePoint::duration>(timeout);
  std::weak_ptr<socketClient> weak = weak_from_this();
  d.timer = clock_.AfterFunc(timeout, [weak, &d, generation] {
    // The client is alive while `self` is held, and with it `d`.
    if (auto self = weak.lock()) self->expire(d, generation);
  });
}

void socketClient::disarm(deadline& d) {
  std::lock_guard lock(d.mu);
  ++d.generation;
  if (d.timer) d.timer->Stop();
  d.timer.reset();
}

void socketClient::expire(deadline& d, uint64_t generation) {
  bool waiting;
  {
    std::lock_guard lock(d.mu);
    if (d.generation != generation) return;  // re-armed or disarmed meanwhile
    d.expired = true;
    waiting = d.waiting;
  }
  // An operation that is not waiting has just finished or will see `expired` before
  // it waits again; only a waiting one needs waking.
  if (waiting) close();
}

bool socketClient::passed(deadline& d) {
  std::lock_guard lock(d.mu);
  return d.expired || clock_.Now() >= d.at;
}

bool socketClient::waitReady(short events, deadline& d) {
  for (;;) {
    long long left;
    {
      std::lock_guard lock(d.mu);
      base::TimePoint now = clock_.Now();
      if (d.expired || now >= d.at) return false;
      left = std::chrono::ceil<std::chrono::milliseconds>(d.at - now).count();
      d.waiting = true;
    }
    // The timer wakes this poll through close(), which is what makes a clock other than
    // the real one work; the timeout bounds the wait even if the timer thread is late.
    pollfd p{conn_.get(), events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    {
      std::lock_guard lock(d.mu);
      d.waiting = false;
    }
    if (r > 0) return true;  // ready or hung up: the next read or write tells
    if (r < 0 && errno != EINTR) return true;
  }
}

// --- writing ---

base::Status socketClient::send(const WriteJsonFunc& value) {
  std::string line = EncodeValue(value);
  line += '\n';
  return sendLine(line);
}

base::Status socketClient::sendLine(std::string_view line) {
  std::lock_guard lock(mu_);
  arm(write_deadline_, send_timeout_);
  base::Status st = writeAll(line);
  disarm(write_deadline_);
  if (!st) close();
  return st;
}

base::Status socketClient::writeAll(std::string_view line) {
  while (!line.empty()) {
    long n = base::SendNoSignal(conn_.get(), line.data(), line.size());
    if (n >= 0) {
      line.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (!waitReady(POLLOUT, write_deadline_)) return std::unexpected(TimeoutError("write"));
      continue;
    }
    if (passed(write_deadline_)) return std::unexpected(TimeoutError("write"));
    return std::unexpected(base::Error::FromErrno("write", "", err));
  }
  return {};
}

// --- reading ---

base::Result<std::optional<std::string>> socketClient::readLine(base::Duration idle) {
  arm(read_deadline_, idle);
  base::Result<std::optional<std::string>> result;
  for (;;) {
    result = scanner_.Next();
    if (!result) {
      // The only error a scanner has.
      result = base::Fail(fmt::format("request line longer than {} bytes", kMaxRequestLine));
      break;
    }
    if (*result || scanner_.ended()) break;
    std::span<char> space = scanner_.Space();
    ssize_t n = ::recv(conn_.get(), space.data(), space.size(), 0);
    if (n > 0) {
      scanner_.Commit(static_cast<size_t>(n));
      continue;
    }
    int err = errno;
    if (n == 0 || (err != EINTR && err != EAGAIN && err != EWOULDBLOCK)) {
      // Our own shutdown at the deadline also ends the stream; report it as the timeout.
      if (passed(read_deadline_)) {
        result = std::unexpected(TimeoutError("read"));
        break;
      }
      if (n < 0) {
        result = std::unexpected(base::Error::FromErrno("read", "", err));
        break;
      }
      scanner_.MarkEnd();
      continue;
    }
    if (err == EINTR) continue;
    if (!waitReady(POLLIN, read_deadline_)) {
      result = std::unexpected(TimeoutError("read"));
      break;
    }
  }
  disarm(read_deadline_);
  return result;
}

}  // namespace core
