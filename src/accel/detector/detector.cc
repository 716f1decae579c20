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
  ++sampleCount_;
  const std::array<double, 3> raw{x, y, z};
  if (!hpReady_) {
    hpPrevRaw_ = raw;
    hpReady_ = true;
    return 0;
  }

  std::array<double, 3> out{};
  for (std::size_t a = 0; a < 3; ++a) {
    out[a] = hpAlpha_ * (raw[a] + hpPrevOut_[a] - hpPrevRaw_[a]);
    hpPrevRaw_[a] = raw[a];
    hpPrevOut_[a] = out[a];
  }
  const double v = std::sqrt(out[0] * out[0] + out[1] * out[1] + out[2] * out[2]);

  std::array<detection, kMaxDetections> found{};
  std::size_t nfound = 0;

  const double v2 = v * v;
  for (std::size_t i = 0; i < 3; ++i) {
    sta_[i] += (v2 - sta_[i]) / static_cast<double>(staN_[i]);
    lta_[i] += (v2 - lta_[i]) / static_cast<double>(ltaN_[i]);
    const double r = sta_[i] / (1e-30 + lta_[i]);
    if (r > staLTAOn_[i] && !staLTAActive_[i]) {
      staLTAActive_[i] = true;
      found[nfound++] = {kSTALTA};
    } else if (r < staLTAOff_[i]) {
      staLTAActive_[i] = false;
    }
  }

  cusumMu_ += 0.0001 * (v - cusumMu_);
  cusumPos_ = std::max(0.0, cusumPos_ + v - cusumMu_ - cusumK_);
  cusumNeg_ = std::max(0.0, cusumNeg_ - v + cusumMu_ - cusumK_);
  if (cusumPos_ > cusumH_) {
    found[nfound++] = {kCUSUM};
    cusumPos_ = 0;
  }
  if (cusumNeg_ > cusumH_) {
    found[nfound++] = {kCUSUM};
    cusumNeg_ = 0;
  }

  // Counting the first sample as call 1, the kurtosis test runs at calls 51, 61, ... and
  // the peak test at calls 60, 70, ..., so the two never share a sample.
  kurtBuf_.Push(v);
  ++kurtDec_;
  if (kurtDec_ >= 10 && kurtBuf_.Len() >= 50) {
    kurtDec_ = 0;
    if (kurtosisFires()) found[nfound++] = {kKurtosis};
  }

  peakBuf_.Push(v);
  if (peakBuf_.Len() >= 50 && sampleCount_ % 10 == 0 && peakFires(v)) {
    found[nfound++] = {kPeak};
  }

  if (nfound > 0 && t - lastEvtT_ > 0.01) {
    lastEvtT_ = t;
    classify(std::span(found.data(), nfound), t, v);
  }
  return v;
}

bool Detector::kurtosisFires() {
  const std::size_t n = kurtBuf_.SliceInto(window_);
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
  const std::size_t n = peakBuf_.SliceInto(window_);
  const std::size_t mid = n / 2;  // the upper middle when n is even; no averaging
  std::copy_n(window_.begin(), n, sorted_.begin());
  const double median = orderStatistic(std::span(sorted_.data(), n), mid);
  for (std::size_t i = 0; i < n; ++i) sorted_[i] = std::abs(window_[i] - median);
  const double mad = orderStatistic(std::span(sorted_.data(), n), mid);
  const double sigma = 1.4826 * mad + 1e-30;
  return std::abs(v - median) / sigma > 2.0;
}

void Detector::classify(std::span<const detection> detections, double t, double v) {
  SourceSet names;
  for (const detection& d : detections) names.Add(d.source);
  const std::string_view severity = severityOf(names, v);
  events_.Append(Event{eventTime(t), std::string(severity), v, names});
}

}  // namespace detector
