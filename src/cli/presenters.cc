/*
 * Shows what the daemon delivers, in two forms. The terminal form leaves the ready-made message
 * unused and builds its own log records, with live readings drawn through a TerminalLine when one
 * was set up. The stdio form passes its messages, one per line, through emit, which holds a lock
 * for the whole write and goes quiet for good once the reader has gone.
 */
#include "cli/presenters.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/fd.h"
#include "base/log.h"
#include "control/messages.h"

namespace cli {

TerminalPresenter::TerminalPresenter(bool verbose, int stdout_fd, int stderr_fd)
    : verbose_(verbose), stdout_fd_(stdout_fd) {
  // Only a verbose run on a terminal takes over the logger's sink; otherwise screen_ stays empty
  // and logging is left as it was.
  if (verbose_ && ::isatty(stdout_fd) == 1) screen_.emplace(stdout_fd, stderr_fd);
}

void TerminalPresenter::Event(const core::Event& e, const std::string&) { logEvent(e); }

void TerminalPresenter::IncidentOpened(const core::Incident& inc, const std::string&) {
  base::log::Warn("INCIDENT: multiple triggers correlated",
                  {{"incident_id", inc.ID},
                   {"triggers", base::log::List(inc.Triggers)},
                   {"severity", inc.Severity},
                   {"window_ms", inc.WindowMs}});
}

void TerminalPresenter::IncidentClosed(const core::Incident& inc, const std::string&) {
  base::log::Info(
      "incident closed",
      {{"incident_id", inc.ID}, {"reason", inc.CloseReason}, {"duration_ms", inc.DurationMs()}});
}

void TerminalPresenter::Status(const core::StatusChange& s, const std::string&) {
  base::log::Info(s.Armed ? "armed" : "disarmed");
}

void TerminalPresenter::Burst(const core::MotionBurst& b) {
  base::log::Info("motion burst ended", {{"duration_ms", b.DurationMs},
                                         {"peak", fmt::format("{:.4f}g", b.PeakAmplitude)},
                                         {"events", b.EventCount}});
}

void TerminalPresenter::Reading(const core::RawReading& r) {
  if (screen_) {
    screen_->Draw(LiveLine(r));
  } else {
    (void)base::WriteAll(stdout_fd_, std::string(kEraseLine) + LiveLine(r));
  }
}

StdioPresenter::StdioPresenter(bool verbose, std::function<void()> gone, int stdout_fd)
    : verbose_(verbose), gone_(std::move(gone)), stdout_fd_(stdout_fd) {}

void StdioPresenter::Started(const config::Config& effective) {
  emit(control::buildStartedMsg(base::Clock::Real().Now(), effective));
}

void StdioPresenter::Shutdown() { emit(control::buildShutdownMsg(base::Clock::Real().Now())); }

void StdioPresenter::Reading(const core::RawReading& r) { emit(control::buildReadingMsg(r)); }

void StdioPresenter::emit(const std::string& msg) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (auto st = base::WriteAll(stdout_fd_, msg + "\n"); !st) {
    // EPIPE comes back as an error only while SIGPIPE is ignored or blocked; its default action
    // would end the process first.
    if (st.error().errnum() == EPIPE) {
      // Set before gone_ runs, so later messages, Shutdown's included, return early and gone_ is
      // not called twice.
      closed_ = true;
      base::log::Warn("standard output closed, shutting down");
      // Runs with mu_ held, so the callback must not write through this presenter, which would
      // lock the same mutex again.
      if (gone_) gone_();
    }
    // Any other failed write is dropped; the next line is tried afresh.
  }
}

}  // namespace cli
