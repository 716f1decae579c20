// What the terminal loop writes: event log records and the live readings line.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.h"

namespace cli {

// "[" + width cells (full blocks up to amplitude/full_scale, light shade after) + "]",
// green below 0.2 of full scale, yellow below 0.5, red above, colour reset at the end.
std::string amplitudeBar(int width, double amplitude, double full_scale);

// "X: +0.001g  Y: ...  |  amp: 1.000g  [bar]", without the line erase in front.
std::string LiveLine(const core::RawReading& r);

// Carriage return and erase to the end of the line: what goes before each live line.
inline constexpr std::string_view kEraseLine = "\r\x1b[K";

// The screen line that the live readings line is drawn on, when standard output is a
// terminal. The readings line ends without a line feed, so a log record written after it
// would continue that screen line. While alive this object is the logger's sink, and
// records and readings pass through one lock: a record first erases the live line, is
// written whole from the start of the screen line, and the next reading draws the live
// line again. The sink it replaced comes back on destruction.
//
// Only for a terminal: on a file or a pipe the erase would be bytes nobody asked for.
class TerminalLine {
 public:
  // `out_fd` is the terminal the readings go to, `err_fd` where records go.
  TerminalLine(int out_fd, int err_fd);
  // Puts the previous sink back and erases a live line still on screen, so whatever is
  // written next starts at the beginning of a line.
  ~TerminalLine();
  TerminalLine(const TerminalLine&) = delete;
  TerminalLine& operator=(const TerminalLine&) = delete;

  // Replaces the live line with `line`, which holds no line feed.
  void Draw(std::string_view line);

 private:
  void writeRecord(std::string_view record);

  const int out_fd_;
  const int err_fd_;
  std::mutex mu_;
  bool shown_ = false;  // a live line is on screen; guarded by mu_
  std::function<void(std::string_view)> previous_sink_;
};

// The log record of one event: "motion detected" or "trigger event".
void logEvent(const core::Event& e);

}  // namespace cli
