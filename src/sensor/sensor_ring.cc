/*
 * Ties the life of a shared-memory ring to the thread that writes into it. Create opens the ring,
 * Start hands the reader to a thread, and both Release and the destructor stop that thread before
 * closing the memory. A reader's error travels from its thread through a one-place queue, to Start
 * while it settles and to the ring's owner afterwards.
 */
#include "sensor/sensor_ring.h"

#include <array>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/signals.h"
#include "base/task_group.h"

namespace sensor {

base::Result<std::unique_ptr<SensorRing>> SensorRing::Create(const Options& opts) {
  const shm::Syscalls& calls = opts.Calls ? *opts.Calls : shm::HostCalls();
  base::Result<shm::RingBuffer> created = shm::CreateRing(opts.Name, opts.Owner, calls);
  if (!created) return std::unexpected(created.error());
  return std::unique_ptr<SensorRing>(new SensorRing(std::move(*created), opts.UnlinkOnDestroy));
}

SensorRing::~SensorRing() {
  stopReader();
  close(unlink_on_destroy_);
}

base::Status SensorRing::Start(std::stop_token st, std::unique_ptr<sensor::Reader> reader,
                               base::Clock& clock, base::Duration settle) {
  if (!reader) {
    Release();
    return base::Fail("sensor: no accelerometer reader on this host");
  }
  // Stored before the thread starts, since the thread's body uses reader_ through this.
  reader_ = std::move(reader);
  base::Result<std::jthread> started = base::StartThread("reader", [this](std::stop_token stop) {
    base::SetThreadName("kv-reader");
    if (auto ran = reader_->Run(stop, &ring_, 0, &batches_); !ran) failure_.TrySend(ran.error());
  });
  if (!started) {
    Release();
    return base::Wrapped("sensor", started.error());
  }
  thread_ = std::move(*started);
  if (settle <= base::Duration::zero()) return {};

  base::Ticker settled(clock, settle);
  std::optional<base::Error> failed;
  // An error taken here leaves the queue and is returned by Start, so Failure() will not deliver
  // it again.
  bool served = base::Select(st, base::On(failure_, [&](base::Error e) { failed = std::move(e); }),
                             base::On(settled.C, [](base::TimePoint) {}));
  // The ring is left open; the destructor stops the reader and closes it later.
  if (!served) return base::Fail(base::kCanceled);
  if (failed) {
    Release();
    return base::Wrapped("sensor", *failed);
  }
  return {};
}

void SensorRing::Release() {
  stopReader();
  close(true);
}

void SensorRing::stopReader() {
  // Detach first: the reader may be inside a write, and a reader with no prompt stop
  // could write again before it notices the request.
  if (reader_) reader_->Detach();
  // False when no thread was started or it was already joined, so a repeated stop does nothing
  // here.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void SensorRing::close(bool unlink) {
  // After Release the ring is no longer open, so the destructor's call ends here and does not
  // unlink a name that another writer may have created since.
  if (!ring_.is_open()) return;
  // A failed close is only logged, and the name is still removed when asked.
  if (auto st = ring_.Close(); !st) {
    base::log::Warn("closing shared memory", {{"name", ring_.name()}, {"err", st.error()}});
  }
  if (!unlink) return;
  if (auto st = ring_.Unlink(); !st) {
    base::log::Warn("removing shared memory", {{"name", ring_.name()}, {"err", st.error()}});
  }
}

namespace {

constexpr std::array<std::string_view, 1> staleSegmentNames = {shm::SegmentName};

}  // namespace

void CleanupSHM(platform::Host& host) {
  if (!host.IsRoot()) return;
  for (std::string_view name : staleSegmentNames) {
    if (shm::shmUnlink(name)) base::log::Info("cleaned up stale shm segment", {{"name", name}});
  }
}

}  // namespace sensor
