/*
 * Formats the live readings line and event records, and lets both share one terminal line. While a
 * TerminalLine exists, log records reach writeRecord through the logger's sink and readings arrive
 * through Draw. Both take mu_, and shown_ tells the next writer whether a live line must be erased
 * first.
 */
#include "cli/terminal_output.h"

#include <ctime>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/log.h"

namespace cli {

// With width 30, amplitude 0.25 and full scale 1.0 the ratio is 0.25, so the bar is yellow with 7
// full cells (7.5 cut down) and 23 light ones.
std::string amplitudeBar(int width, double amplitude, double full_scale) {
  double ratio = amplitude / full_scale;
  // Capped so that a reading above full scale cannot draw more than width cells.
  if (ratio > 1) ratio = 1;
  const char* colour = ratio < 0.2 ? "\x1b[32m" : ratio < 0.5 ? "\x1b[33m" : "\x1b[31m";
  int filled = static_cast<int>(ratio * width);
  if (filled < 0) filled = 0;
  std::string out = colour;
  out += '[';
  for (int i = 0; i < filled; ++i) out += "\u2588";
  for (int i = filled; i < width; ++i) out += "\u2591";
  out += "]\x1b[0m";
  return out;
}

std::string LiveLine(const core::RawReading& r) {
  return fmt::format("X: {:+6.3f}g  Y: {:+6.3f}g  Z: {:+6.3f}g  |  amp: {:5.3f}g  {}", r.X, r.Y,
                     r.Z, r.Amplitude, amplitudeBar(30, r.Amplitude, 1.0));
}

TerminalLine::TerminalLine(int out_fd, int err_fd) : out_fd_(out_fd), err_fd_(err_fd) {
  previous_sink_ = base::log::SetSink([this](std::string_view record) { writeRecord(record); });
}

TerminalLine::~TerminalLine() {
  // Once SetSink returns no record can reach this object any more.
  base::log::SetSink(std::move(previous_sink_));
  std::lock_guard lock(mu_);
  if (shown_) (void)base::WriteAll(out_fd_, kEraseLine);
}

void TerminalLine::Draw(std::string_view line) {
  std::string out(kEraseLine);
  out += line;
  std::lock_guard lock(mu_);
  (void)base::WriteAll(out_fd_, out);
  shown_ = true;
}

void TerminalLine::writeRecord(std::string_view record) {
  std::lock_guard lock(mu_);
  if (shown_) {
    (void)base::WriteAll(out_fd_, kEraseLine);
    // The record ends the live line, so a second record in a row skips the erase; the next Draw
    // sets the flag again.
    shown_ = false;
  }
  (void)base::WriteAll(err_fd_, record);
}

void logEvent(const core::Event& e) {
  std::time_t t = std::chrono::system_clock::to_time_t(e.Timestamp);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string time = fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
  // An event without a type counts as motion.
  if (e.Type.empty() || e.Type == "motion") {
    base::log::Info("motion detected", {{"severity", e.Severity},
                                        {"amplitude", fmt::format("{:.4f}g", e.Amplitude)},
                                        {"time", time}});
  } else {
    base::log::Info(
        "trigger event",
        {{"type", e.Type},
         {"severity", e.Severity},
         {"time", time},
         {"details", base::log::Map(e.Details.value_or(std::map<std::string, std::string>{}))}});
  }
}

}  // namespace cli
