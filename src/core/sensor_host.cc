/*
 * Keeps a shared-memory ring filled by an accelerometer reader, for as long as the process runs as
 * root and no stop is requested. Each round of host::Run creates a ring for the current console
 * user, runs a reader on it in a thread, and removes the ring when that reader has been joined. A
 * new console user starts another round, while a stop or a reader failure ends the loop.
 */
#include "core/sensor_host.h"

#include <unistd.h>

#include <thread>
#include <utility>

#include "accel/shm/ring_buffer.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/thread_name.h"
#include "core/shm_cleanup.h"
#include "platform/accelerometer_reader.h"

namespace core {
namespace {

// Gives "no owner" a comparable value: a login of uid 501 at an empty console reads as -1 against
// 501, a change, while an empty console that stays empty compares equal.
int64_t uidOf(const std::optional<shm::Owner>& owner) {
  return owner ? static_cast<int64_t>(owner->Uid) : -1;
}

// How one reader's run on one ring ended.
enum class runEnd { kStopped, kOwnerChanged, kFailed };

// The state of a single Run: the ring and the owner it was made for. It refers to the caller's
// deps without copying them, so it must not outlive them.
class host {
 public:
  explicit host(const SensorHostDeps& deps)
      : deps_(deps),
        calls_(deps.Calls ? *deps.Calls : shm::HostCalls()),
        clock_(deps.Clock ? *deps.Clock : base::Clock::Real()) {}

  base::Status Run(std::stop_token stop) {
    // The sweep has to come before create: both use the same segment name, so a later sweep would
    // unlink the new ring.
    CleanupSHM();
    owner_ = consoleUser();
    if (auto st = create(); !st) return st;
    base::log::Info("sensor: shared memory created, starting HID sensor");
    for (;;) {
      std::optional<base::Error> failure;
      runEnd end = runReader(stop, &failure);
      // Done for every outcome, and only after runReader has joined the reader, so nothing writes
      // to the ring while it is closed. It also frees the name for the next create.
      release();
      switch (end) {
        case runEnd::kStopped:
          return {};
        case runEnd::kFailed:
          return base::Wrapped("sensor", *failure);
        case runEnd::kOwnerChanged:
          // runReader has already stored the new user in owner_, so this ring is made for that
          // user.
          if (auto st = create(); !st) return st;
          base::log::Info("sensor: console user changed, shared memory re-created",
                          {{"uid", uidOf(owner_)}});
          break;
      }
    }
  }

 private:
  std::optional<shm::Owner> consoleUser() const {
    return deps_.ConsoleUser ? deps_.ConsoleUser() : std::nullopt;
  }

  base::Status create() {
    base::Result<shm::RingBuffer> created = shm::CreateRing(shm::SegmentName, owner_, calls_);
    if (!created) return base::Wrapped("creating shared memory", created.error());
    ring_ = std::move(*created);
    return {};
  }

  // Failures are only logged, so a failed Close does not keep Unlink from being tried and the
  // result of the run stands.
  void release() {
    if (auto st = ring_.Close(); !st)
      base::log::Warn("sensor: closing shared memory", {{"err", st.error()}});
    if (auto st = ring_.Unlink(); !st)
      base::log::Warn("sensor: removing shared memory", {{"err", st.error()}});
  }

  // Runs a new reader on the ring until stop, its failure or a new console user; the
  // reader is detached and stopped before this returns.
  runEnd runReader(std::stop_token stop, std::optional<base::Error>* failure) {
    std::unique_ptr<sensor::Reader> reader =
        deps_.NewReader ? deps_.NewReader() : platform::NewAccelerometerReader();
    if (!reader) {
      *failure = base::Error("no accelerometer reader on this host");
      return runEnd::kFailed;
    }
    // Room for one error is enough, as the thread below sends at most one and TrySend does not
    // wait for a receiver.
    base::Queue<base::Error> readerErr(1);
    // The thread uses locals of this function by reference, so it must be joined before the
    // function returns.
    std::jthread task([&](std::stop_token readerStop) {
      base::SetThreadName("kv-reader");
      if (auto st = reader->Run(readerStop, &ring_, 0); !st) readerErr.TrySend(st.error());
    });

    base::Ticker check(clock_, deps_.OwnerCheckInterval);
    runEnd end = runEnd::kStopped;
    for (bool waiting = true; waiting;) {
      // `end` still holds kStopped after a check that found the same user, and the loop then goes
      // on. When Select returns false, the loop ends with that value as the result.
      waiting = base::Select(stop,
                             base::On(readerErr,
                                      [&](base::Error e) {
                                        *failure = std::move(e);
                                        end = runEnd::kFailed;
                                      }),
                             base::On(check.C, [&](base::TimePoint) {
                               std::optional<shm::Owner> now = consoleUser();
                               // Compares uids alone. Without a ConsoleUser function both sides
                               // are -1, so the ring is kept until stop or failure.
                               if (uidOf(now) == uidOf(owner_)) return;
                               owner_ = now;
                               end = runEnd::kOwnerChanged;
                             }));
      if (end != runEnd::kStopped) waiting = false;
    }

    // The reader may still be inside a write: cut it off before the memory goes away.
    reader->Detach();
    task.request_stop();
    task.join();
    return end;
  }

  const SensorHostDeps& deps_;
  const shm::Syscalls& calls_;
  base::Clock& clock_;
  std::optional<shm::Owner> owner_;
  shm::RingBuffer ring_;
};

}  // namespace

SystemSensorHost::SystemSensorHost(SensorHostDeps deps) : deps_(std::move(deps)) {}

base::Status SystemSensorHost::Run(std::stop_token stop) const { return host(deps_).Run(stop); }

base::Status RunSensor(std::stop_token stop, SensorHostDeps deps) {
  // Read before deps is moved below. The check precedes all work on shared memory, so a refused
  // process leaves existing segments untouched.
  uid_t euid = deps.EffectiveUID ? deps.EffectiveUID() : ::geteuid();
  if (euid != 0)
    return base::Fail("sensor requires root, this command is started automatically by the app");
  return SystemSensorHost(std::move(deps)).Run(stop);
}

}  // namespace core
