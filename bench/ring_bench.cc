// Cost of the ring's two paths: the writer's per-record append on the reader thread, and
// a reader's poll that copies the records new since its last one.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "platform/shm/ring_buffer.h"

namespace {

shm::RingBuffer makeRing(const char* what) {
  auto r = shm::CreateRing(fmt::format("korvalen_bench_{}_{}", what, ::getpid()));
  if (!r) std::abort();
  (void)r->Unlink();  // the mapping stays; nothing is left behind in /dev/shm
  return std::move(*r);
}

void BM_WriteSample(benchmark::State& state) {
  shm::RingBuffer ring = makeRing("write");
  int32_t i = 0;
  for (auto _ : state) {
    ring.WriteSample(i, -i, i ^ 0x5a5a);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteSample);

// Each iteration reads the newest `range(0)` records (200 is one analysis batch, 8000
// the whole ring).
void BM_ReadNew(benchmark::State& state) {
  shm::RingBuffer ring = makeRing("read");
  for (int32_t i = 0; i < 9000; ++i) ring.WriteSample(i, -i, i);
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  base::Result<shm::NewSamples> all = ring.ReadNew(0, shm::RawScale);
  if (!all) {
    state.SkipWithError(all.error().text().c_str());
    return;
  }
  const uint64_t total = all->Total;
  for (auto _ : state) {
    base::Result<shm::NewSamples> got = ring.ReadNew(total - n, shm::RawScale);
    benchmark::DoNotOptimize(got->Samples.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadNew)->Arg(1)->Arg(200)->Arg(8000);

}  // namespace
