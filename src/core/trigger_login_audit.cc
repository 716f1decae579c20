#include "core/trigger_login_audit.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/line_scanner.h"
#include "base/log.h"
#include "base/subprocess.h"

namespace core {

namespace {

constexpr int kMaxFailures = 5;
constexpr std::chrono::seconds kFirstRetryDelay{2};

}  // namespace

LoginAuditTrigger::LoginAuditTrigger(platform::Host& host, base::Clock& clock)
    : stream_(host.FailedLoginStream()), clock_(clock) {}

base::Status LoginAuditTrigger::Start(std::stop_token st, EmitFunc emit) {
  base::Duration delay = kFirstRetryDelay;
  int failures = 0;
  for (;;) {
    const TimePoint started = clock_.Now();
    base::Status r = runOnce(st, emit);
    if (r || st.stop_requested()) return {};
    // Only a stream that keeps failing is given up on: one that served for a while and
    // then ended starts afresh.
    if (clock_.Now() - started >= kLoginAuditHealthyRun) {
      failures = 0;
      delay = kFirstRetryDelay;
    }
    ++failures;
    if (failures > kMaxFailures) {
      base::log::Warn(
          "login audit trigger unavailable after retries, failed-login detection disabled, "
          "other triggers still active",
          {{"error", r.error()}, {"retries", failures}});
      return {};
    }
    base::log::Warn("login audit: log stream exited, restarting",
                    {{"error", r.error()}, {"retry_in", delay}, {"attempt", failures}});
    if (!clock_.Sleep(delay, st)) return {};
    delay *= 2;
  }
}

base::Status LoginAuditTrigger::runOnce(std::stop_token st, const EmitFunc& emit) {
  // Stop wakes the reader through this pipe as well as killing the program: a program
  // that left a child of its own holding our pipe would otherwise keep the read open.
  auto wake = base::MakePipe();
  if (!wake) return base::Fail(wake.error());

  auto started = base::Subprocess::Start(
      stream_.program, stream_.args,
      {.in = base::Stdio::kNull, .out = base::Stdio::kPipe, .err = base::Stdio::kNull});
  if (!started) {
    base::log::Warn("login audit trigger: could not start log stream (may need admin)",
                    {{"error", started.error()}});
    return base::Wrapped("login audit", started.error());
  }
  base::Subprocess& child = *started;
  base::log::Info("login audit trigger started");

  std::stop_callback on_stop(st, [&child, &wake] {
    child.Kill(SIGKILL);
    (void)!::write(wake->second.get(), "x", 1);
  });

  // Why reading ended early, when the program has to be killed rather than waited for.
  std::optional<base::Error> read_error;
  TimePoint last_emit{};
  auto handle = [&](const std::string& line) {
    if (st.stop_requested() || !stream_.match) return;
    std::optional<std::string> process = stream_.match(line);
    if (!process) return;
    const TimePoint now = clock_.Now();
    if (now - last_emit < kLoginAuditSpacing) return;
    base::log::Info("failed login attempt detected", {{"process", *process}});
    if (emit) {
      emit(Event{.Timestamp = now,
                 .Type = "login_failed",
                 .Amplitude = 0,
                 .Severity = "high",
                 .Details = std::map<std::string, std::string>{{"process", *process}}});
    }
    last_emit = now;
  };

  // A line may hold kLoginAuditMaxLine bytes besides its line feed; a longer one is
  // dropped, so a runaway line never grows the buffer.
  base::LineScanner scanner(kLoginAuditMaxLine + 1, base::OverLong::kSkip);
  while (!st.stop_requested()) {
    pollfd fds[2] = {{child.stdout_fd(), POLLIN, 0}, {wake->first.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      read_error = base::Error::FromErrno("reading log stream", "", errno);
      break;
    }
    if (fds[1].revents != 0) break;
    std::span<char> space = scanner.Space();
    ssize_t n = ::read(child.stdout_fd(), space.data(), space.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      read_error = base::Error::FromErrno("reading log stream", "", errno);
      break;
    }
    if (n == 0) {
      scanner.MarkEnd();
    } else {
      scanner.Commit(static_cast<size_t>(n));
    }
    const size_t skipped_before = scanner.skipped();
    // A skipping scanner never fails.
    while (auto line = scanner.Next().value_or(std::nullopt)) handle(*line);
    if (scanner.skipped() > skipped_before) {
      base::log::Debug(
          "login audit: skipped over-long log stream lines",
          {{"lines", scanner.skipped() - skipped_before}, {"limit", kLoginAuditMaxLine}});
    }
    if (n == 0) break;
  }

  // A program whose output is no longer read would block on a full pipe, and the wait
  // below would then last until stop: end it first.
  if (read_error) child.Kill(SIGKILL);
  base::Status waited = child.Wait(st);
  if (st.stop_requested()) return {};
  if (read_error) return base::Fail(*read_error);
  if (!waited) return base::Wrapped("log stream exited", waited.error());
  return base::Fail("log stream exited unexpectedly");
}

}  // namespace core
