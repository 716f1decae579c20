// The vibration analyser. It takes accelerometer samples one at a time (in g, gravity
// included, at an assumed FS samples per second), removes gravity and slow tilt with a
// high-pass filter, and runs change detectors on the magnitude of what remains: three
// STA/LTA pairs with hysteresis, a two-sided CUSUM, a kurtosis test and a robust peak
// test. A sample on which at least one fires, and which comes more than 0.01 s after the
// last classified sample, is classified into one of five classes and recorded as an
// Event.
//
// Pure computation: no clock (the caller passes each sample's time), no I/O, no errors.
// Not safe for concurrent use; one task owns it. There is no reset: the owner replaces
// the analyser with a new one. Process allocates nothing; every window has a fixed size.
// Input that is not a number is not screened out: it turns the filter state, and with it
// every later magnitude of this analyser, into NaN, on which no detector fires; only the
// owner's replacement of the analyser ends that.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "accel/detector/event.h"
#include "accel/detector/event_list.h"
#include "accel/detector/ring.h"
#include "accel/detector/sorted_window.h"

namespace detector {

// The class of a classified sample from the distinct names that fired on it and its
// magnitude v (g); the first matching rule decides:
//   three or more names and v > 0.02              -> "CHOC_MOYEN"
//   "PEAK" among them and v > 0.005               -> "MICRO_CHOC"
//   "STA/LTA" or "CUSUM" among them and v > 0.003 -> "VIBRATION"
//   v > 0.001                                     -> "VIB_LEGERE"
//   otherwise                                     -> "MICRO_VIB"
std::string_view severityOf(const SourceSet& names, double v);

class Detector {
 public:
  Detector();

  // Feeds one sample (x, y, z in g; t in seconds since the Unix epoch) and returns its
  // high-passed magnitude v in g, 0 for the very first sample, which only primes the
  // filter. May append one event to Events().
  //
  // Samples stamped 1/FS apart at present-day epoch times are 0.01 s apart only to
  // within rounding (a double near 1.7e9 resolves about 0.24 us), so of two detections
  // on consecutive samples the second is kept or dropped depending on that rounding.
  double Process(double x, double y, double z, double t);

  // Samples passed to Process, the first one included.
  int64_t SampleCount() const { return sample_count_; }
  // The sample rate every window length and cadence is counted in.
  int64_t FS() const { return fs_; }
  // Classified samples, oldest first; the newest EventList::kMaxEvents are kept.
  const EventList& Events() const { return events_; }
  // Per STA/LTA pair: fired and not yet re-armed.
  const std::array<bool, 3>& STALTAActive() const { return sta_lta_active_; }

 private:
  // One detector's firing on the current sample. A sample's list may name a method more
  // than once (each STA/LTA pair and each CUSUM side adds its own entry).
  struct Detection {
    std::string_view source;
  };
  // 3 STA/LTA pairs + 2 CUSUM sides + kurtosis + peak.
  static constexpr std::size_t kMaxDetections = 7;
  static constexpr std::size_t kKurtWindow = 100;
  static constexpr std::size_t kPeakWindow = 200;

  bool kurtosisFires();
  bool peakFires(double v);
  void classify(std::span<const Detection> detections, double t, double v);

  int64_t sample_count_ = 0;
  int64_t fs_ = 100;

  double hp_alpha_ = 0.95;
  std::array<double, 3> hp_prev_raw_{};
  std::array<double, 3> hp_prev_out_{};
  bool hp_ready_ = false;

  std::array<double, 3> sta_{0, 0, 0};
  std::array<double, 3> lta_{1e-10, 1e-10, 1e-10};
  std::array<int64_t, 3> sta_n_{3, 15, 50};
  std::array<int64_t, 3> lta_n_{100, 500, 2000};
  std::array<double, 3> sta_lta_on_{3.0, 2.5, 2.0};
  std::array<double, 3> sta_lta_off_{1.5, 1.3, 1.2};
  std::array<bool, 3> sta_lta_active_{};

  double cusum_pos_ = 0;
  double cusum_neg_ = 0;
  double cusum_mu_ = 0;
  double cusum_k_ = 0.0005;
  double cusum_h_ = 0.01;

  RingFloat kurt_buf_{kKurtWindow};
  int64_t kurt_dec_ = 0;
  RingFloat peak_buf_{kPeakWindow};
  SortedWindow peak_sorted_{kPeakWindow};  // the same values as peak_buf_, ascending
  // Scratch for the periodic tests, so that they copy their windows without allocating.
  std::array<double, kPeakWindow> window_{};
  std::array<double, kPeakWindow> sorted_{};

  EventList events_;
  double last_evt_t_ = 0;
};

// A new analyser with empty windows and no events.
Detector New();

}  // namespace detector
