// Cost of one Process call of the vibration analyser in its steady state (windows full,
// event list at its cap), over long deterministic traces: rest noise only, rest with
// occasional bursts, and a continuous shake that classifies about every other sample.
// Also counts heap allocations inside the timed loop, which should be none.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>

#include "accel/detector/detector.h"
#include "fakes/noise.h"

namespace {

std::atomic<int64_t> gAllocations{0};

}  // namespace

// Replacing the global allocation functions is what lets the loop count allocations.
// GCC cannot see that this delete pairs with the malloc-based new below when both are
// inlined into static initialisers, and warns.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

struct Sample {
  double x, y, z;
};

constexpr std::size_t kTraceLen = 1 << 16;

using fakes::Noise;

enum class Kind { kRest, kBursts, kShake };

std::vector<Sample> makeTrace(Kind kind) {
  Noise noise(7);
  std::vector<Sample> trace(kTraceLen);
  for (std::size_t i = 0; i < kTraceLen; ++i) {
    double m = 0;
    const double s = static_cast<double>(i) / 100.0;
    if (kind == Kind::kShake || (kind == Kind::kBursts && i % 2000 >= 1000 && i % 2000 < 1100)) {
      m = 0.2 * std::sin(2 * std::numbers::pi * 2.5 * s);
    }
    trace[i] = {0.02 + m + noise.Next(0.0004), -0.01 + 0.5 * m + noise.Next(0.0004),
                0.999 + noise.Next(0.0004)};
  }
  return trace;
}

void BM_Process(benchmark::State& state, Kind kind) {
  const std::vector<Sample> trace = makeTrace(kind);
  detector::Detector det = detector::New();
  const double base = 1765000000.0;
  std::size_t n = 0;
  auto feed = [&] {
    const Sample& s = trace[n % kTraceLen];
    const double v = det.Process(s.x, s.y, s.z, base + static_cast<double>(n) / 100.0);
    ++n;
    return v;
  };
  // Fill every window and settle the slowest long-term average.
  for (int i = 0; i < 5000; ++i) feed();

  const int64_t allocsBefore = gAllocations.load();
  const int64_t eventsBefore = det.Events().Appended();
  for (auto _ : state) benchmark::DoNotOptimize(feed());
  const auto iterations = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_sample"] =
      static_cast<double>(gAllocations.load() - allocsBefore) / iterations;
  state.counters["events_per_sample"] =
      static_cast<double>(det.Events().Appended() - eventsBefore) / iterations;
}

BENCHMARK_CAPTURE(BM_Process, rest, Kind::kRest);
BENCHMARK_CAPTURE(BM_Process, bursts, Kind::kBursts);
BENCHMARK_CAPTURE(BM_Process, shake, Kind::kShake);

}  // namespace
