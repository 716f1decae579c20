#include "cli/output_loops.h"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "actions/dispatch.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/queue.h"
#include "cli/terminal_output.h"
#include "core/cmd_socket.h"
#include "core/event_log.h"
#include "core/messages.h"
#include "core/monitor.h"

namespace cli {
namespace {

void Broadcast(const LoopInputs& in, const std::string& msg) {
  if (in.server != nullptr) in.server->BroadcastEncoded(msg);
}

// Counts one more action task and fires the actions current when it starts. Called
// before anything that may wait on a client, a file or the terminal. With no thread to
// be had the alarm of this event is lost: said at error level, and the loop goes on.
void StartActions(const LoopInputs& in, const core::Event& e) {
  auto started = in.tasks->Go([acts = in.actions, token = in.stop.get_token(), e] {
    actions::fireAll(token, acts->get(), e);
  });
  if (!started) {
    base::log::Error("alarm actions not started",
                     {{"event", e.Type.empty() ? "motion" : e.Type}, {"error", started.error()}});
  }
}

// Writes the JSON lines of stdio mode, one whole line per write. When the reader has
// gone away the daemon is stopped in order instead of being killed by SIGPIPE.
class stdioWriter {
 public:
  explicit stdioWriter(const LoopInputs& in) : in_(in) {}

  void emit(const std::string& msg) {
    std::lock_guard lock(mu_);
    if (gone_) return;
    if (auto st = base::WriteAll(in_.stdout_fd, msg + "\n"); !st) {
      if (st.error().errnum() == EPIPE) {
        gone_ = true;
        base::log::Warn("standard output closed, shutting down");
        std::stop_source(in_.stop).request_stop();
      }
      // Any other failed write is dropped; the next line is tried afresh.
    }
  }

 private:
  const LoopInputs& in_;
  std::mutex mu_;
  bool gone_ = false;
};

// What one loop writes for each item. The delivery both loops share happens around it,
// in runLoop: the alarm actions first, then this, then the event log and the broadcast.
struct Presenter {
  std::function<void(const core::Event&, const std::string& msg)> event;
  std::function<void(const core::Incident&, const std::string& msg)> opened;
  std::function<void(const core::Incident&, const std::string& msg)> closed;
  std::function<void(const core::StatusChange&, const std::string& msg)> status;
  std::function<void(const core::MotionBurst&)> burst;
  std::function<void(const core::RawReading&)> reading;  // only when verbose
  bool capture_request = false;  // ask socket clients to capture when an incident opens
};

// Handles whatever the monitor and the detector publish until the stop signal (no
// error) or a detector error ("detector: ...").
base::Status runLoop(const LoopInputs& in, const Presenter& p) {
  core::Monitor& m = *in.monitor;
  // Without verbose nothing shows a reading: the loop does not wake for them, and the
  // readings queue, once full, drops them as it drops any overflow.
  base::Queue<core::RawReading> unused(1);
  base::Queue<core::RawReading>& readings = in.verbose ? m.Readings() : unused;
  std::optional<base::Error> failure;
  std::stop_token st = in.stop.get_token();
  while (!failure) {
    bool handled = base::Select(st, base::On(m.Err(), [&](base::Error e) { failure = e; }),
                                base::On(m.Events(),
                                         [&](core::Event e) {
                                           StartActions(in, e);
                                           std::string msg = core::buildEventMsg(e);
                                           p.event(e, msg);
                                           if (in.event_log) in.event_log->LogEvent(e);
                                           Broadcast(in, msg);
                                         }),
                                base::On(m.IncidentClosed(),
                                         [&](core::Incident inc) {
                                           std::string msg = core::buildIncidentEndMsg(inc);
                                           p.closed(inc, msg);
                                           Broadcast(in, msg);
                                           if (in.event_log) in.event_log->LogIncidentEnd(inc);
                                         }),
                                base::On(m.IncidentOpened(),
                                         [&](core::Incident inc) {
                                           std::string msg = core::buildIncidentStartMsg(inc);
                                           p.opened(inc, msg);
                                           Broadcast(in, msg);
                                           if (p.capture_request)
                                             Broadcast(in, core::buildCaptureRequestMsg());
                                           if (in.event_log) in.event_log->LogIncidentStart(inc);
                                         }),
                                base::On(m.Statuses(),
                                         [&](core::StatusChange s) {
                                           std::string msg = core::buildStatusMsg(
                                               s.Timestamp, s.Enabled, s.Armed);
                                           p.status(s, msg);
                                           Broadcast(in, msg);
                                         }),
                                base::On(m.MotionBursts(),
                                         [&](core::MotionBurst b) {
                                           p.burst(b);
                                           if (in.event_log) in.event_log->LogMotionBurst(b);
                                         }),
                                base::On(readings, [&](core::RawReading r) { p.reading(r); }));
    if (!handled) break;
  }
  if (failure) return base::Wrapped("detector", *failure);
  return {};
}

}  // namespace

base::Status runHumanLoop(const LoopInputs& in) {
  // On a terminal the live line and the log records take turns on one screen line.
  std::optional<TerminalLine> screen;
  if (in.verbose && ::isatty(in.stdout_fd) == 1) screen.emplace(in.stdout_fd, in.stderr_fd);
  if (in.actions->get().empty()) {
    base::log::Info("no actions configured, events will be logged to stdout only");
  }
  base::log::Info("watching", {{"sensitivity", in.effective.Sensitivity},
                               {"cooldown_ms", in.effective.CooldownMs},
                               {"only_when_locked", in.effective.OnlyWhenLocked}});
  Presenter p;
  p.event = [](const core::Event& e, const std::string&) { logEvent(e); };
  p.closed = [](const core::Incident& inc, const std::string&) {
    base::log::Info(
        "incident closed",
        {{"incident_id", inc.ID}, {"reason", inc.CloseReason}, {"duration_ms", inc.DurationMs()}});
  };
  p.opened = [](const core::Incident& inc, const std::string&) {
    base::log::Warn("INCIDENT: multiple triggers correlated", {{"incident_id", inc.ID},
                                                               {"triggers", LogList(inc.Triggers)},
                                                               {"severity", inc.Severity},
                                                               {"window_ms", inc.WindowMs}});
  };
  p.status = [](const core::StatusChange& s, const std::string&) {
    base::log::Info(s.Armed ? "armed" : "disarmed");
  };
  p.burst = [](const core::MotionBurst& b) {
    base::log::Info("motion burst ended", {{"duration_ms", b.DurationMs},
                                           {"peak", fmt::format("{:.4f}g", b.PeakAmplitude)},
                                           {"events", b.EventCount}});
  };
  p.reading = [&in, &screen](const core::RawReading& r) {
    if (screen) {
      screen->Draw(LiveLine(r));
    } else {
      (void)base::WriteAll(in.stdout_fd, std::string(kEraseLine) + LiveLine(r));
    }
  };
  base::Status result = runLoop(in, p);
  if (result) base::log::Info("shutting down, draining in-flight actions");
  return result;
}

base::Status runStdioLoop(const LoopInputs& in) {
  stdioWriter out(in);
  base::Clock& clock = base::Clock::Real();
  out.emit(core::buildStartedMsg(clock.Now(), in.effective));
  auto emit = [&out](const auto&, const std::string& msg) { out.emit(msg); };
  Presenter p;
  p.event = emit;
  p.opened = emit;
  p.closed = emit;
  p.status = emit;
  p.burst = [](const core::MotionBurst&) {};  // persisted only
  p.reading = [&out](const core::RawReading& r) { out.emit(core::buildReadingMsg(r)); };
  p.capture_request = true;
  base::Status result = runLoop(in, p);
  if (result) out.emit(core::buildShutdownMsg(clock.Now()));
  return result;
}

}  // namespace cli
