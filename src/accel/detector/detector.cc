#include "accel/detector/detector.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "accel/detector/order_stats.h"

namespace detector {
namespace {

// Whole seconds (t truncated toward zero) plus nanoseconds of t - floor(t), truncated.
// Times a time point cannot hold (more than about 292 years from 1970) are clamped to
// its ends, and NaN maps to the epoch, so that no input reaches an overflowing
// conversion.
base::TimePoint eventTime(double t) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // Seconds and nanoseconds are summed in nanoseconds, so that is the range to respect.
  constexpr int64_t kMaxSeconds =
      std::chrono::duration_cast<seconds>(nanoseconds::max()).count() - 1;
  if (std::isnan(t)) return base::TimePoint{};
  if (t >= static_cast<double>(kMaxSeconds)) return base::TimePoint::max();
  if (t <= -static_cast<double>(kMaxSeconds)) return base::TimePoint::min();
  const auto whole = static_cast<int64_t>(t);
  const auto nanos = static_cast<int64_t>((t - std::floor(t)) * 1e9);
  return base::TimePoint{} +
         std::chrono::duration_cast<base::TimePoint::duration>(seconds(whole) + nanoseconds(nanos));
}

}  // namespace

std::string_view severityOf(const SourceSet& names, double v) {
  if (names.size() >= 3 && v > 0.02) return kChocMoyen;
  if (names.Contains(kPeak) && v > 0.005) return kMicroChoc;
  if ((names.Contains(kSTALTA) || names.Contains(kCUSUM)) && v > 0.003) return kVibration;
  if (v > 0.001) return kVibLegere;
  return kMicroVib;
}

Detector::Detector() = default;

Detector New() { return Detector(); }

double Detector::Process(double x, double y, double z, double t) {
  ++sample_count_;
  const std::array<double, 3> raw{x, y, z};
  if (!hp_ready_) {
    hp_prev_raw_ = raw;
    hp_ready_ = true;
    return 0;
  }

  std::array<double, 3> out{};
  for (std::size_t a = 0; a < 3; ++a) {
    out[a] = hp_alpha_ * (raw[a] + hp_prev_out_[a] - hp_prev_raw_[a]);
    hp_prev_raw_[a] = raw[a];
    hp_prev_out_[a] = out[a];
  }
  const double v = std::sqrt(out[0] * out[0] + out[1] * out[1] + out[2] * out[2]);

  std::array<Detection, kMaxDetections> found{};
  std::size_t nfound = 0;

  const double v2 = v * v;
  for (std::size_t i = 0; i < 3; ++i) {
    sta_[i] += (v2 - sta_[i]) / static_cast<double>(sta_n_[i]);
    lta_[i] += (v2 - lta_[i]) / static_cast<double>(lta_n_[i]);
    const double r = sta_[i] / (1e-30 + lta_[i]);
    if (r > sta_lta_on_[i] && !sta_lta_active_[i]) {
      sta_lta_active_[i] = true;
      found[nfound++] = {kSTALTA};
    } else if (r < sta_lta_off_[i]) {
      sta_lta_active_[i] = false;
    }
  }

  cusum_mu_ += 0.0001 * (v - cusum_mu_);
  cusum_pos_ = std::max(0.0, cusum_pos_ + v - cusum_mu_ - cusum_k_);
  cusum_neg_ = std::max(0.0, cusum_neg_ - v + cusum_mu_ - cusum_k_);
  if (cusum_pos_ > cusum_h_) {
    found[nfound++] = {kCUSUM};
    cusum_pos_ = 0;
  }
  if (cusum_neg_ > cusum_h_) {
    found[nfound++] = {kCUSUM};
    cusum_neg_ = 0;
  }

  // Counting the first sample as call 1, the kurtosis test runs at calls 51, 61, ... and
  // the peak test at calls 60, 70, ..., so the two never share a sample.
  kurt_buf_.Push(v);
  ++kurt_dec_;
  if (kurt_dec_ >= 10 && kurt_buf_.Len() >= 50) {
    kurt_dec_ = 0;
    if (kurtosisFires()) found[nfound++] = {kKurtosis};
  }

  if (peak_buf_.Len() == peak_buf_.Cap()) peak_sorted_.Erase(peak_buf_.Oldest());
  peak_buf_.Push(v);
  peak_sorted_.Insert(v);
  if (peak_buf_.Len() >= 50 && sample_count_ % 10 == 0 && peakFires(v)) {
    found[nfound++] = {kPeak};
  }

  if (nfound > 0 && t - last_evt_t_ > 0.01) {
    last_evt_t_ = t;
    classify(std::span(found.data(), nfound), t, v);
  }
  return v;
}

bool Detector::kurtosisFires() {
  const std::size_t n = kurt_buf_.SliceInto(window_);
  const auto values = std::span(window_.data(), n);
  const auto count = static_cast<double>(n);
  double sum = 0;
  for (double x : values) sum += x;
  const double m = sum / count;
  double m2 = 0;
  double m4 = 0;
  for (double x : values) {
    const double d = x - m;
    const double d2 = d * d;
    m2 += d2;
    m4 += d2 * d2;  // the fourth power as the square of the square
  }
  m2 /= count;
  m4 /= count;
  const double kurtosis = m4 / (m2 * m2 + 1e-30);
  return kurtosis > 6.0;
}

bool Detector::peakFires(double v) {
  double median = 0;
  double mad = 0;
  if (!peak_sorted_.HasNonFinite()) {
    median = peak_sorted_.Median();
    mad = peak_sorted_.MedianAbsDeviation();
  } else {
    // Sort a copy; n/2 is the upper middle when n is even, taken without averaging.
    const std::size_t n = peak_buf_.SliceInto(window_);
    const std::size_t mid = n / 2;
    std::copy_n(window_.begin(), n, sorted_.begin());
    median = orderStatistic(std::span(sorted_.data(), n), mid);
    for (std::size_t i = 0; i < n; ++i) sorted_[i] = std::abs(window_[i] - median);
    mad = orderStatistic(std::span(sorted_.data(), n), mid);
  }
  const double sigma = 1.4826 * mad + 1e-30;
  return std::abs(v - median) / sigma > 2.0;
}

void Detector::classify(std::span<const Detection> detections, double t, double v) {
  SourceSet names;
  for (const Detection& d : detections) names.Add(d.source);
  const std::string_view severity = severityOf(names, v);
  events_.Append(Event{eventTime(t), std::string(severity), v, names});
}

}  // namespace detector
