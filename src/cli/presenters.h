// How `watch` shows what the daemon delivers: log records and an optional live readings
// line for a person, or JSON lines on standard output for a client application
// (`--stdio`). The daemon calls them on its output loop's task.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "cli/terminal_output.h"
#include "config/config.h"
#include "daemon/event_route.h"

namespace cli {

// Log records for every event, incident, arming change and burst; with `verbose`, the
// live readings line on standard output (redrawn in place on a terminal).
class TerminalPresenter : public guard::Presenter {
 public:
  TerminalPresenter(bool verbose, int stdout_fd = 1, int stderr_fd = 2);

  void Event(const core::Event& e, const std::string& msg) override;
  void IncidentOpened(const core::Incident& inc, const std::string& msg) override;
  void IncidentClosed(const core::Incident& inc, const std::string& msg) override;
  void Status(const core::StatusChange& s, const std::string& msg) override;
  void Burst(const core::MotionBurst& b) override;
  void Reading(const core::RawReading& r) override;
  bool ShowsReadings() const override { return verbose_; }
  bool RequestsCapture() const override { return false; }

 private:
  const bool verbose_;
  const int stdout_fd_;
  // On a terminal the live line and the log records take turns on one screen line.
  std::optional<TerminalLine> screen_;
};

// One JSON line per event, incident and arming change (and reading, with `verbose`),
// each written whole. When the reader of standard output has gone away, `gone` is called
// once (the daemon then stops in order instead of being killed by SIGPIPE).
class StdioPresenter : public guard::Presenter {
 public:
  StdioPresenter(bool verbose, std::function<void()> gone, int stdout_fd = 1);

  // The first line and the last.
  void Started(const config::Config& effective);
  void Shutdown();

  void Event(const core::Event&, const std::string& msg) override { emit(msg); }
  void IncidentOpened(const core::Incident&, const std::string& msg) override { emit(msg); }
  void IncidentClosed(const core::Incident&, const std::string& msg) override { emit(msg); }
  void Status(const core::StatusChange&, const std::string& msg) override { emit(msg); }
  void Burst(const core::MotionBurst&) override {}  // persisted only
  void Reading(const core::RawReading& r) override;
  bool ShowsReadings() const override { return verbose_; }
  bool RequestsCapture() const override { return true; }

 private:
  void emit(const std::string& msg);

  const bool verbose_;
  const std::function<void()> gone_;
  const int stdout_fd_;
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
};

}  // namespace cli
