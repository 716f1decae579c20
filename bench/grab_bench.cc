// Cost of one Process call of the grab discriminator, over long deterministic traces: a
// laptop resting on a desk (sensor noise only), one typed on, and one carried off
// (tilted, bouncing at 2 Hz, so the step rhythm is looked for in full every 0.2 s). The
// `cpu_pct_at_100hz` counter is that cost at 100 samples a second, the rate the guard
// feeds it, in percent of one CPU (printed with SI prefixes: 670u is 0.00067 %); compare
// it with the floor of bench/watch_cost, which is in percent too.
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>

#include "accel/detector/grab.h"
#include "fakes/noise.h"

namespace {

struct Sample {
  double x, y, z;
};

constexpr std::size_t kTraceLen = 1 << 16;

using fakes::Noise;

enum class Kind { kRest, kTyping, kCarried };

std::vector<Sample> makeTrace(Kind kind) {
  Noise noise(7);
  std::vector<Sample> trace(kTraceLen);
  const double tilt = kind == Kind::kCarried ? 30 * std::numbers::pi / 180 : 0.01;
  for (std::size_t i = 0; i < kTraceLen; ++i) {
    const double s = static_cast<double>(i) / 100.0;
    double vib = 0;
    if (kind == Kind::kTyping && i % 20 < 3) vib = 0.02 * std::sin(2 * std::numbers::pi * 30 * s);
    const double bounce =
        kind == Kind::kCarried ? 0.2 * std::sin(2 * std::numbers::pi * 2.0 * s) : 0.0;
    const double up = 1.0 + bounce;
    trace[i] = {noise.Next(0.005), up * std::sin(tilt) + noise.Next(0.005),
                up * std::cos(tilt) + vib + noise.Next(0.005)};
  }
  return trace;
}

void BM_Process(benchmark::State& state, Kind kind) {
  const std::vector<Sample> trace = makeTrace(kind);
  detector::GrabDetector det;
  const double base = 1765000000.0;
  std::size_t n = 0;
  auto feed = [&] {
    const Sample& s = trace[n % kTraceLen];
    const bool hit = det.Process(s.x, s.y, s.z, base + static_cast<double>(n) / 100.0);
    ++n;
    return hit;
  };
  // Fill the rhythm window, learn the rest and settle every filter.
  for (int i = 0; i < 500; ++i) feed();

  for (auto _ : state) benchmark::DoNotOptimize(feed());
  const auto iterations = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  // Seconds of CPU per sample times 100 samples a second, as a percentage of one CPU: an
  // inverted rate is seconds / value.
  state.counters["cpu_pct_at_100hz"] = benchmark::Counter(
      iterations / (100.0 * 100.0), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(BM_Process, rest, Kind::kRest);
BENCHMARK_CAPTURE(BM_Process, typing, Kind::kTyping);
BENCHMARK_CAPTURE(BM_Process, carried, Kind::kCarried);

}  // namespace
