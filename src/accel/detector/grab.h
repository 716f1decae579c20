// The grab discriminator: tells a laptop lifted and carried off from a laptop in use. It
// takes the same samples as the vibration analyser (in g, gravity included, at an assumed
// 100 samples per second) and looks for what a grab does and use does not:
//
//  - Tilt. Gravity, low-passed (two one-pole stages of 60 ms), is compared with a resting
//    direction. A grab fires once it has turned away by more than the sensitivity's angle
//    for longer than its hold time. A laptop is picked up by one edge, so it tilts as it
//    rises; typing, taps, bumps and the lid's hinge shake the base but do not turn it, and
//    sliding it on a table only mimics a tilt while it speeds up or slows down, each for
//    less than the hold time, in opposite directions.
//  - Rest. The resting direction is learned only while the laptop is still: gravity
//    within 0.6 degrees of where it was and the shaking (what the low-pass leaves)
//    under 30 mg RMS, for a whole second. Once learned, it moves to each later still
//    spell and follows, slowly (4 s), any orientation within half the sensitivity's
//    angle, so a laptop nudged, or set down at a new angle and left, is a new rest, not a
//    grab. Before the first still second there is no rest and no tilt can fire.
//  - Rhythm. Steps make the magnitude of the acceleration bounce at 1.4-3.3 Hz. When that
//    bounce is strong (over 50 mg RMS) and periodic (normalised autocorrelation of at
//    least 0.6 at the step's lag) over three looks 0.2 s apart, a grab fires as well,
//    provided the laptop is turned more than 5 degrees from rest or no rest is known.
//    This catches a laptop carried level, or taken from a lap that never rested.
//
// Pure computation: no clock (the caller passes each sample's time), no I/O, no errors.
// Not safe for concurrent use; one task owns it. Process allocates nothing. Input that is
// not a number turns the filters into NaN, on which nothing fires, until the owner
// replaces the discriminator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace detector {

// How readily a tilt counts as a grab. Separate from the vibration analyser's
// sensitivity: that one is about how small a shake counts, this one about how far the
// laptop must turn. Low: 12 degrees for 0.30 s; medium (the default): 10 degrees for
// 0.25 s; high: 8 degrees for 0.25 s. Every level locks the grabs of the test traces
// within 1.0 s of the lift's start and none of their traces of use.
enum class GrabSensitivity { kLow, kMedium, kHigh };

struct GrabSettings {
  GrabSensitivity Sensitivity = GrabSensitivity::kMedium;
};

class GrabDetector {
 public:
  explicit GrabDetector(GrabSettings settings = {});

  // Feeds one sample (x, y, z in g; t in seconds, any origin, increasing) and returns
  // true on the one sample at which a grab is detected. Later samples return false until
  // Reset(), whatever they show.
  bool Process(double x, double y, double z, double t);

  // A grab was detected since construction or the last Reset().
  bool Detected() const { return detected_; }

  // The laptop is still being moved: the shaking left after the low-pass is over 25 mg
  // RMS, or the bounce of the magnitude over 30 mg RMS, now or within the last 0.5 s.
  // For "the motion went on for N seconds after the lock". Also true on a lap in a
  // moving train: it says motion, not a grab.
  bool Moving() const { return moving_; }

  // A resting direction is known (tilt can fire).
  bool HasRest() const { return has_rest_; }

  // The angle (degrees) between low-passed gravity and the resting direction at the
  // last sample; 0 while no rest is known.
  double TiltDegrees() const { return tilt_deg_; }

  // Clears the latch and the evidence gathered so far (tilt and rhythm), so the next
  // grab is detected again; the resting direction and the filters are kept.
  void Reset();

  // Forgets the resting direction: it is learned again from the next still second, once
  // the shaking of whatever moved the laptop has died down (a second or two). For
  // when the laptop may have moved without a grab, such as after the lid was shut or
  // the session was locked. Also clears what Reset() clears.
  void ResetRest();

 private:
  using Vec = std::array<double, 3>;
  // The magnitude is decimated by two for the rhythm: 64 samples are 1.28 s at 50 Hz.
  static constexpr std::size_t kRhythmWindow = 64;

  void learnRest(const Vec& dir, double shake_rms, double t);
  bool rhythmLook();

  // From the sensitivity; medium's here.
  double tilt_deg_on_ = 10.0;
  double tilt_hold_s_ = 0.25;

  bool primed_ = false;
  Vec lp1_{};
  Vec lp2_{};
  double shake_ms_ = 0;  // mean square of the sample minus low-passed gravity, g^2

  bool has_rest_ = false;
  Vec rest_{};
  Vec still_anchor_{};
  double still_since_ = 0;
  bool still_anchored_ = false;

  double tilt_deg_ = 0;
  double tilt_since_ = 0;
  bool tilting_ = false;

  double mag_lp_ = 1;
  double mag_mean_ = 1;
  double mag_pair_ = 0;
  int64_t sample_count_ = 0;
  std::array<double, kRhythmWindow> mag_ring_{};
  std::size_t mag_next_ = 0;
  std::size_t mag_filled_ = 0;
  double bounce_ms_ = 0;  // mean square of the window at the last look
  int rhythm_looks_ = 0;

  bool moving_ = false;
  double moving_until_ = 0;
  bool detected_ = false;
};

}  // namespace detector
