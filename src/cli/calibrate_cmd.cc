// calibrate: the command's flags are in app.cc; the measurement is core's.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/signals.h"
#include "cli/commands.h"
#include "config/config.h"
#include "sensor/sensor_ring.h"

namespace cli {
namespace {

// Longer durations would overflow the clock's nanoseconds; nobody calibrates for decades.
constexpr int64_t kMaxDurationSeconds = 1'000'000'000;

// A one-line bar redrawn in place; written only when its text changes.
class ProgressBar {
 public:
  ProgressBar(std::ostream& out, base::Duration total) : out_(out), total_(total) {}

  void Update(base::Duration elapsed) {
    constexpr int kWidth = 30;
    const double frac =
        total_.count() > 0
            ? std::clamp(static_cast<double>(elapsed.count()) / static_cast<double>(total_.count()),
                         0.0, 1.0)
            : 1.0;
    const auto filled = static_cast<int>(frac * kWidth);
    const auto left =
        std::chrono::ceil<std::chrono::seconds>(std::max(total_ - elapsed, base::Duration{}));
    std::string line =
        fmt::format("\r  [{}{}] {}s left ", std::string(static_cast<size_t>(filled), '#'),
                    std::string(static_cast<size_t>(kWidth - filled), ' '), left.count());
    if (line == last_) return;
    out_ << line << std::flush;
    width_ = std::max(width_, line.size());
    last_ = std::move(line);
  }

  // Wipes the bar so that what is printed next starts on a clean line.
  void Clear() {
    if (width_ == 0) return;
    out_ << '\r' << std::string(width_, ' ') << '\r' << std::flush;
    width_ = 0;
  }

 private:
  std::ostream& out_;
  base::Duration total_;
  std::string last_;
  size_t width_ = 0;
};

}  // namespace

base::Status RunCalibrate(std::stop_token st, int64_t duration_s, bool apply, std::ostream& out,
                          sensor::CalibrateDeps deps, std::ostream* progress) {
  if (!deps.Host->IsRoot())
    return base::Fail("calibrate requires root; run with: sudo korvalen calibrate");
  if (deps.Cleanup) {
    deps.Cleanup();
  } else {
    sensor::CleanupSHM(*deps.Host);
  }
  out << fmt::format("Calibrating for {}s, keep your laptop still on a flat surface...\n",
                     duration_s)
      << std::flush;

  const int64_t seconds = duration_s == 0 ? 10 : std::min(duration_s, kMaxDurationSeconds);
  const base::Duration duration = std::chrono::seconds(seconds);

  std::ostream* barOut = progress;
  if (barOut == nullptr && ::isatty(STDERR_FILENO) == 1) barOut = &std::cerr;
  std::optional<ProgressBar> bar;
  if (barOut != nullptr) {
    bar.emplace(*barOut, duration);
    auto inner = std::move(deps.Progress);
    deps.Progress = [&bar, inner = std::move(inner)](base::Duration elapsed, int64_t samples) {
      bar->Update(elapsed);
      if (inner) inner(elapsed, samples);
    };
  }

  base::Result<sensor::CalibrationResult> got =
      sensor::SystemCalibrator(deps).Calibrate(st, duration);
  if (bar) bar->Clear();
  if (!got) return base::Wrapped("calibration", got.error());
  const sensor::CalibrationResult& res = *got;

  out << "\n"
      << fmt::format("  Samples collected:   {}\n", res.Samples)
      << fmt::format("  Mean amplitude:      {:.4f}g\n", res.Mean)
      << fmt::format("  Max amplitude:       {:.4f}g\n", res.Max)
      << fmt::format("  Std deviation:       {:.4f}g\n", res.StdDev)
      << fmt::format("  Suggested threshold: {:.4f}g\n", res.Suggested) << "\n"
      << std::flush;
  // Zeros from an empty run read like a perfectly still machine.
  if (res.Samples == 0) {
    out << "No accelerometer data arrived, so these figures are not a measurement.\n" << std::flush;
  }

  if (!apply) {
    out << "Run with --apply to save this threshold to your config.\n" << std::flush;
    return {};
  }
  // A threshold of 0 from an empty run would be raised to the lower bound on the next
  // load and silently make motion detection as sensitive as it gets.
  if (res.Samples == 0) return base::Fail("no samples collected, threshold not written");
  base::Result<config::Config> cfg = CommandStore().Load();
  if (!cfg) return base::Wrapped("loading config", cfg.error());
  cfg->Sensitivity = res.Suggested;
  if (auto s = CommandStore().Save(*cfg); !s) return base::Wrapped("saving config", s.error());
  base::Result<std::string> path = CommandStore().Path();
  out << fmt::format("Threshold {:.4f} written to {}\n", res.Suggested,
                     path ? *path : std::string())
      << std::flush;
  return {};
}

base::Status RunCalibrate(int64_t duration_s, bool apply) {
  base::StopSignal stop;
  base::Status st =
      RunCalibrate(stop.token(), duration_s, apply, std::cout, sensor::CalibrateDeps{});
  stop.StopListening();
  return st;
}

}  // namespace cli
