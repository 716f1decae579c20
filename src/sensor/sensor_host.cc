/*
 * Keeps a sensor ring filled for whichever user currently owns the console. An outer loop creates
 * one ring per owner, and an inner wait runs a reader on it until stop, a reader failure or a
 * change of owner. Only the change of owner goes round again; the other two end the run. The
 * current owner is shared state: the inner wait updates it, and the next ring is created from it.
 */
#include "sensor/sensor_host.h"

#include <utility>

#include "base/log.h"
#include "base/queue.h"
#include "core/guard_owner.h"
#include "sensor/sensor_ring.h"

namespace sensor {

using core::GuardOwner;
namespace {

// Maps "no owner" to -1 so that two optional owners compare as plain numbers. Only the uid counts:
// a changed gid alone is not seen as a new owner.
int64_t uidOf(const std::optional<shm::Owner>& owner) {
  return owner ? static_cast<int64_t>(owner->Uid) : -1;
}

// How one reader's run on one ring ended.
enum class runEnd { kStopped, kOwnerChanged, kFailed };

class RingHost {
 public:
  // Keeps references to deps and its clock, so deps must outlive this object.
  explicit RingHost(const SensorHostDeps& deps)
      : deps_(deps), clock_(*deps.Clock), guard_owner_(*deps.Host) {}

  base::Status Run(std::stop_token stop) {
    CleanupSHM(*deps_.Host);
    owner_ = consoleUser();
    bool first = true;
    for (;;) {
      // Declared inside the loop so that each ring is destroyed, and its name unlinked, before the
      // next pass creates another under the same name.
      base::Result<std::unique_ptr<SensorRing>> created =
          SensorRing::Create({.Name = shm::SegmentName,
                              .Owner = owner_,
                              .Calls = deps_.Calls,
                              .UnlinkOnDestroy = true});
      if (!created) return base::Wrapped("creating shared memory", created.error());
      if (first) {
        base::log::Info("sensor: shared memory created, starting HID sensor");
      } else {
        base::log::Info("sensor: console user changed, shared memory re-created",
                        {{"uid", uidOf(owner_)}});
      }
      first = false;
      std::optional<base::Error> failure;
      switch (runReader(stop, **created, &failure)) {
        case runEnd::kStopped:
          return {};
        case runEnd::kFailed:
          return std::unexpected(*failure);
        // Leaves only the switch; the pass then ends, which destroys the old ring, and the loop
        // creates one for the new owner_.
        case runEnd::kOwnerChanged:
          break;
      }
    }
  }

 private:
  std::optional<shm::Owner> consoleUser() {
    std::optional<platform::ConsoleUserInfo> user = guard_owner_.Decide();
    if (!user) return std::nullopt;
    return shm::Owner{static_cast<uid_t>(user->uid), static_cast<gid_t>(user->gid)};
  }

  // Runs a new reader on the ring until stop, its failure ("sensor: ...") or a new
  // console user. The ring, released by its owner, cuts the reader off.
  runEnd runReader(std::stop_token stop, SensorRing& ring, std::optional<base::Error>* failure) {
    std::unique_ptr<sensor::Reader> reader = deps_.Host->NewAccelerometerReader();
    // With a zero settle time Start does not wait, so a reader that fails early is reported
    // through Failure() below. Errors from Start already begin with "sensor", which is why only
    // the queued ones are wrapped.
    if (auto started = ring.Start(stop, std::move(reader), clock_, base::Duration::zero());
        !started) {
      *failure = started.error();
      return runEnd::kFailed;
    }

    base::Ticker check(clock_, deps_.OwnerCheckInterval);
    runEnd end = runEnd::kStopped;
    // Select returns false on stop, which ends the loop with end still kStopped. A check that
    // finds the same owner also leaves end alone, but Select has returned true, so the wait goes
    // on.
    for (bool waiting = true; waiting;) {
      waiting = base::Select(stop,
                             base::On(ring.Failure(),
                                      [&](base::Error e) {
                                        *failure = base::Error::Wrap("sensor", e);
                                        end = runEnd::kFailed;
                                      }),
                             base::On(check.C, [&](base::TimePoint) {
                               std::optional<shm::Owner> now = consoleUser();
                               if (uidOf(now) == uidOf(owner_)) return;
                               // Stored before returning, because Run builds the next ring from
                               // owner_. Going from uid 501 to nobody compares 501 with -1 and
                               // counts as a change.
                               owner_ = now;
                               end = runEnd::kOwnerChanged;
                             }));
      if (end != runEnd::kStopped) waiting = false;
    }
    return end;
  }

  const SensorHostDeps& deps_;
  base::Clock& clock_;
  GuardOwner guard_owner_;
  std::optional<shm::Owner> owner_;
};

}  // namespace

SystemSensorHost::SystemSensorHost(SensorHostDeps deps) : deps_(std::move(deps)) {}

base::Status SystemSensorHost::Run(std::stop_token stop) const { return RingHost(deps_).Run(stop); }

}  // namespace sensor
