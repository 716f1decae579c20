// The accelerometer motion source: samples from the shared-memory ring, analysed for
// vibration, forwarded as "motion" events when they reach the live sensitivity.
//
// Running as root, the source creates the ring itself and runs this host's accelerometer
// reader on a thread of its own. Running as any other user, it attaches read-only to the
// ring that the root `sensor` process fills, and fails at once when there is none.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/queue.h"
#include "core/motion_source.h"
#include "core/types.h"
#include "platform/host.h"
#include "platform/sensor/reader.h"

namespace sensor {

// What the source asks of the outside world.
struct AccelDeps {
  // The ring's name without the leading slash; default "vib_detect_shm".
  std::string RingName;
  // Paces settling, polls and resets, and stamps events. Never null; must outlive every
  // Start.
  base::Clock* Clock = &base::Clock::Real();
  // Whether the process runs as root (IsRoot: it creates the ring and runs the host's
  // NewAccelerometerReader; a null reader fails the start with "sensor: no accelerometer
  // reader on this host") or not (it attaches to an existing ring). Also names the
  // machine in the no-data error. Never null; must outlive every Start.
  platform::Host* Host = &platform::Host::Default();
};

// The system's MotionSource.
class SystemMotionSource : public core::MotionSource {
 public:
  explicit SystemMotionSource(AccelDeps deps = {});

  // Runs startAccelerometer with cfg.withDefaults().
  base::Status Start(std::stop_token st, const core::AccelConfig& cfg,
                     std::function<void(const core::Event&)> on_event,
                     std::function<void(const core::RawReading&)> on_reading,
                     base::Queue<core::ResetRequest>* resets) override;

 private:
  AccelDeps deps_;
};

// The source's body, with cfg taken as it stands (no defaults applied). Blocks until
// one of these ends it, always returning an error:
//   - stop requested: base::kCanceled; the ring is left in the system;
//   - root, the ring cannot be created: "shared memory unavailable: ...";
//   - not root, no ring to open, or one it may not trust (owned by another user than
//     root or itself, or writable by group or others; see shm::OpenRing): "no sensor
//     running, shared memory unavailable: ...";
//   - root, the reader fails (while settling or later): "sensor: ...";
//   - the ring cannot be read (cut short, or a count that never settles):
//     "reading shared memory: ...";
//   - not one sample within 3 s of the start of polling: "no accelerometer data received
//     after 3s, this Mac likely has no motion sensor" ("this machine" on linux);
//   - a poll or reset interval that is not positive: "accelerometer: poll and reset
//     intervals must be positive".
// As root the ring is also unlinked on the last four. Before the source lets go of a
// ring its own reader writes, the reader is detached from it and stopped.
//
// It reads what is new in the ring every PollInterval when another process writes the
// ring; as root, each time its own reader signals a batch, and before the first sample
// once more on a deadline PollInterval past the no-data limit. The same samples reach the
// analyser in the same order either way. Of what it reads it keeps the newest MaxBatch
// samples, lays them out backwards from now at the analyser's rate, passes them to the
// analyser, calls on_reading (if set) with their means, and calls on_event for each new
// analyser event whose amplitude reaches cfg.threshold(), asked anew per event. The
// analyser is replaced every ResetInterval and on each item of `resets` (which may be
// null); a request also restarts the interval. Callbacks run on the caller's thread.
base::Status startAccelerometer(std::stop_token st, const core::AccelConfig& cfg,
                                const std::function<void(const core::Event&)>& on_event,
                                const std::function<void(const core::RawReading&)>& on_reading,
                                base::Queue<core::ResetRequest>* resets,
                                const AccelDeps& deps = {});

// The event severity of an analyser class: "CHOC_MOYEN" -> "high", "MICRO_CHOC" ->
// "moderate", "VIBRATION" -> "low", "VIB_LEGERE" -> "minimal"; anything else (such as
// "MICRO_VIB") -> "unknown", after a WARN "unknown severity from detector library"
// severity=<class>.
std::string mapSeverity(std::string_view cls);

// The time, in seconds since the Unix epoch, at which the poll that read a batch of `n`
// samples at `now` (seconds since the epoch) places sample `j` (0 = oldest): the batch
// is laid out backwards from now at `fs` samples per second.
double batchSampleTime(double now, int64_t n, int64_t j, int64_t fs);

}  // namespace sensor
