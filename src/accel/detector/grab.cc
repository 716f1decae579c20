#include "accel/detector/grab.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace detector {
namespace {

// One-pole smoothing factors at 100 Hz, 1 - exp(-0.01 / tau).
constexpr double kGravityAlpha = 0.15351827510938587;   // tau 60 ms, per stage
constexpr double kShakeAlpha = 0.024690087971667385;    // tau 0.4 s
constexpr double kFollowAlpha = 0.0024968776025399;     // tau 4 s
constexpr double kMagLpAlpha = 0.28346868942621073;     // tau 30 ms: steps pass, rumble not
constexpr double kMagMeanAlpha = 0.009950166250831893;  // tau 1 s

// Still: the direction stays within this angle of where the spell began, for this long,
// with the shaking under this level.
constexpr double kStillCos = 0.99994516936551214;  // cos(0.6 degrees)
constexpr double kStillSeconds = 1.0;
constexpr double kStillShakeRms = 0.03;

constexpr double kMovingShakeRms = 0.025;
constexpr double kMovingBounceRms = 0.03;
constexpr double kMovingHoldSeconds = 0.5;

// Rhythm, at the decimated 50 Hz: lags of 15-35 samples are steps of 3.3-1.4 Hz.
constexpr std::size_t kMinLag = 15;
constexpr std::size_t kMaxLag = 35;
constexpr int kLookEvery = 20;  // samples at 100 Hz
constexpr double kBounceRms = 0.05;
constexpr double kPeriodic = 0.6;
constexpr int kRhythmLooks = 3;
constexpr double kRhythmTiltDeg = 5.0;

// Half a sample: durations are compared on the callers' times, which are only about
// 0.01 s apart.
constexpr double kHalfSample = 0.005;

double dot(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

double degrees(double cosine) {
  return std::acos(std::clamp(cosine, -1.0, 1.0)) * (180.0 / std::numbers::pi);
}

}  // namespace

GrabDetector::GrabDetector(GrabSettings settings) {
  switch (settings.Sensitivity) {
    case GrabSensitivity::kLow:
      tilt_deg_on_ = 12.0;
      tilt_hold_s_ = 0.30;
      break;
    case GrabSensitivity::kHigh:
      tilt_deg_on_ = 8.0;
      tilt_hold_s_ = 0.25;
      break;
    case GrabSensitivity::kMedium:
      break;
  }
}

void GrabDetector::Reset() {
  detected_ = false;
  tilting_ = false;
  rhythm_looks_ = 0;
}

void GrabDetector::ResetRest() {
  Reset();
  has_rest_ = false;
  still_anchored_ = false;
  tilt_deg_ = 0;
}

bool GrabDetector::Process(double x, double y, double z, double t) {
  const Vec a{x, y, z};
  const double mag = std::sqrt(dot(a, a));
  ++sample_count_;
  if (!primed_) {
    lp1_ = a;
    lp2_ = a;
    mag_lp_ = mag;
    mag_mean_ = mag;
    primed_ = true;
  }

  double shake2 = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    lp1_[k] += kGravityAlpha * (a[k] - lp1_[k]);
    lp2_[k] += kGravityAlpha * (lp1_[k] - lp2_[k]);
    shake2 += (a[k] - lp2_[k]) * (a[k] - lp2_[k]);
  }
  shake_ms_ += kShakeAlpha * (shake2 - shake_ms_);
  const double shake_rms = std::sqrt(shake_ms_);

  bool fire = false;
  // Gravity low-passed to nothing (free fall, or all-zero input) has no direction; it
  // neither teaches a rest nor tilts.
  const double g = std::sqrt(dot(lp2_, lp2_));
  if (g > 0.1) {
    const Vec dir{lp2_[0] / g, lp2_[1] / g, lp2_[2] / g};
    learnRest(dir, shake_rms, t);
    if (has_rest_) {
      tilt_deg_ = degrees(dot(dir, rest_));
      if (tilt_deg_ > tilt_deg_on_) {
        if (!tilting_) {
          tilting_ = true;
          tilt_since_ = t;
        }
        fire = t - tilt_since_ >= tilt_hold_s_ - kHalfSample;
      } else {
        tilting_ = false;
      }
      // Small changes of orientation (a nudge, a lap shifting) become the new rest; a
      // turn on its way to the angle is not followed, or a slow lift would be.
      if (tilt_deg_ < 0.5 * tilt_deg_on_) {
        for (std::size_t k = 0; k < 3; ++k) rest_[k] += kFollowAlpha * (dir[k] - rest_[k]);
        const double n = std::sqrt(dot(rest_, rest_));
        for (double& c : rest_) c /= n;
      }
    }
  }

  mag_lp_ += kMagLpAlpha * (mag - mag_lp_);
  mag_mean_ += kMagMeanAlpha * (mag - mag_mean_);
  if (sample_count_ % 2 == 1) {
    mag_pair_ = mag_lp_ - mag_mean_;
  } else {
    mag_ring_[mag_next_] = 0.5 * (mag_pair_ + mag_lp_ - mag_mean_);
    mag_next_ = (mag_next_ + 1) % kRhythmWindow;
    mag_filled_ = std::min(mag_filled_ + 1, kRhythmWindow);
  }
  if (sample_count_ % kLookEvery == 0 && mag_filled_ == kRhythmWindow) {
    rhythm_looks_ = rhythmLook() ? rhythm_looks_ + 1 : 0;
  }
  if (rhythm_looks_ >= kRhythmLooks && (!has_rest_ || tilt_deg_ > kRhythmTiltDeg)) fire = true;

  if (shake_rms > kMovingShakeRms || bounce_ms_ > kMovingBounceRms * kMovingBounceRms) {
    moving_until_ = t + kMovingHoldSeconds;
  }
  moving_ = t < moving_until_;

  if (fire && !detected_) {
    detected_ = true;
    return true;
  }
  return false;
}

void GrabDetector::learnRest(const Vec& dir, double shake_rms, double t) {
  if (!still_anchored_ || shake_rms >= kStillShakeRms || dot(dir, still_anchor_) < kStillCos) {
    still_anchor_ = dir;
    still_since_ = t;
    still_anchored_ = true;
    return;
  }
  // The spell's first direction, not the latest: a drift within the spell's angle does
  // not carry the rest along with it.
  if (t - still_since_ >= kStillSeconds - kHalfSample) {
    rest_ = still_anchor_;
    has_rest_ = true;
  }
}

bool GrabDetector::rhythmLook() {
  // Oldest first, mean removed, so the lags below index a plain array.
  std::array<double, kRhythmWindow> v{};
  double mean = 0;
  for (std::size_t i = 0; i < kRhythmWindow; ++i) {
    v[i] = mag_ring_[(mag_next_ + i) % kRhythmWindow];
    mean += v[i];
  }
  mean /= static_cast<double>(kRhythmWindow);
  double energy = 0;
  for (double& s : v) {
    s -= mean;
    energy += s * s;
  }
  energy /= static_cast<double>(kRhythmWindow);
  bounce_ms_ = energy;
  if (energy < kBounceRms * kBounceRms) return false;
  double best = 0;
  for (std::size_t lag = kMinLag; lag <= kMaxLag; ++lag) {
    double sum = 0;
    for (std::size_t i = lag; i < kRhythmWindow; ++i) sum += v[i] * v[i - lag];
    best = std::max(best, sum / (static_cast<double>(kRhythmWindow - lag) * energy));
  }
  return best >= kPeriodic;
}

}  // namespace detector
