// An accelerometer reader for tests: it writes the batches a test hands it into its
// ring on the reader's own thread, each signalled as one batch, fails when told to, and
// records its detachment.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/queue.h"
#include "platform/sensor/reader.h"
#include "platform/sensor/ring_writer.h"
#include "platform/shm/ring_buffer.h"
#include "support/test_util.h"

namespace fakes {

using Batch = std::vector<shm::Sample>;

inline int32_t Counts(double g) { return static_cast<int32_t>(std::lround(g * shm::RawScale)); }

// Polls pred until it holds; the generous limit only keeps a broken build from hanging.
inline bool Eventually(const std::function<bool()>& pred) { return testutil::WaitFor(pred); }

// What the test holds of the reader, which the code under test owns.
struct ReaderCtl {
  base::Queue<Batch> batches{16};    // written in order, one record per sample
  base::Queue<base::Error> fail{1};  // Run returns this error
  std::atomic<int> written{0};       // samples written so far
  std::atomic<bool> detached{false};
  std::atomic<bool> ringOpenAtDetach{false};
  bool failAtStart = false;  // Run fails at once with "no device"
};

class FakeAccelReader : public sensor::Reader {
 public:
  explicit FakeAccelReader(std::shared_ptr<ReaderCtl> ctl) : ctl_(std::move(ctl)) {}

  base::Status Run(std::stop_token stop, shm::RingBuffer* ring, int32_t restarts,
                   sensor::BatchSignal* batches) override {
    ring_ = ring;
    writer_.Attach(ring, restarts, batches);
    if (ctl_->failAtStart) return base::Fail("no device");
    for (;;) {
      std::optional<base::Error> failed;
      std::optional<Batch> batch;
      if (!base::Select(stop, base::On(ctl_->fail, [&](base::Error e) { failed = std::move(e); }),
                        base::On(ctl_->batches, [&](Batch b) { batch = std::move(b); }))) {
        return {};
      }
      if (failed) return base::Fail(*failed);
      std::vector<sensor::Record> records;
      for (const shm::Sample& s : *batch)
        records.push_back({Counts(s.X), Counts(s.Y), Counts(s.Z)});
      writer_.WriteBatch(records);
      ctl_->written += static_cast<int>(batch->size());
    }
  }

  void Detach() override {
    if (!ctl_->detached.exchange(true)) {
      shm::RingBuffer* ring = ring_.load();
      // A reader whose thread has not reached Run yet is cut off before it ever
      // attaches, which is as safe as a detach while the ring is still open.
      ctl_->ringOpenAtDetach = ring == nullptr || ring->is_open();
    }
    writer_.Detach();
  }

  // A reader factory (a host's NewAccelerometerReader) handing out readers controlled by
  // ctl.
  static std::function<std::unique_ptr<sensor::Reader>()> Factory(std::shared_ptr<ReaderCtl> ctl) {
    return [ctl]() -> std::unique_ptr<sensor::Reader> {
      return std::make_unique<FakeAccelReader>(ctl);
    };
  }

 private:
  std::shared_ptr<ReaderCtl> ctl_;
  sensor::RingWriter writer_;
  std::atomic<shm::RingBuffer*> ring_{nullptr};  // set by Run, read by Detach
};

// Writes a batch through the reader and waits until it is in the ring.
inline bool WriteThrough(ReaderCtl& ctl, const Batch& b) {
  int want = ctl.written + static_cast<int>(b.size());
  return ctl.batches.TrySend(b) && Eventually([&] { return ctl.written == want; });
}

}  // namespace fakes
