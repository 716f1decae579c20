#include "accel/detector/detector.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/noise.h"
#include "support/test_util.h"

namespace detector {

void PrintTo(const SourceSet& set, std::ostream* os) {
  *os << "{";
  for (std::string_view name : set) *os << " " << name;
  *os << " }";
}

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A sample spacing that is exact in binary and above the 0.01 s event spacing, so every
// sample with a detection becomes an event.
constexpr double kDt = 1.0 / 64;
// A resting laptop: gravity mostly on z, a little tilt.
constexpr double kRestX = 0.02, kRestY = -0.01, kRestZ = 0.999;

// Feeds an analyser and records, per call (1 = first sample), the event it produced.
class Feeder {
 public:
  double Feed(double x, double y, double z) { return FeedAt(x, y, z, NextTime()); }
  double FeedAt(double x, double y, double z, double t) {
    const int64_t before = det.Events().Appended();
    const double v = det.Process(x, y, z, t);
    if (det.Events().Appended() != before) eventAt[det.SampleCount()] = det.Events().back();
    return v;
  }
  // Feeds the resting vector until the analyser has seen `calls` samples in all.
  void RestUntil(int64_t calls) {
    while (det.SampleCount() < calls) Feed(kRestX, kRestY, kRestZ);
  }
  double NextTime() const { return 1000.0 + static_cast<double>(det.SampleCount()) * kDt; }
  const Event* EventAt(int64_t call) const {
    auto it = eventAt.find(call);
    return it == eventAt.end() ? nullptr : &it->second;
  }
  // Calls in [from, to] whose event names `method`.
  std::vector<int64_t> CallsNaming(std::string_view method, int64_t from, int64_t to) const {
    std::vector<int64_t> calls;
    for (const auto& [call, ev] : eventAt)
      if (call >= from && call <= to && ev.Sources.Contains(method)) calls.push_back(call);
    return calls;
  }

  Detector det = New();
  std::map<int64_t, Event> eventAt;
};

TEST(DetectorTest, StartsWithTheDocumentedState) {
  Detector det = New();
  EXPECT_EQ(det.SampleCount(), 0);
  EXPECT_EQ(det.FS(), 100);
  EXPECT_TRUE(det.Events().empty());
  EXPECT_EQ(det.STALTAActive(), (std::array<bool, 3>{false, false, false}));
}

TEST(DetectorTest, TheFirstSampleOnlyPrimesTheFilter) {
  Detector det = New();
  EXPECT_EQ(det.Process(0.3, -0.2, 1.0, 1000.0), 0.0);
  EXPECT_EQ(det.SampleCount(), 1);
  EXPECT_TRUE(det.Events().empty());
  // The first sample became the filter's previous input: repeating it passes nothing.
  EXPECT_EQ(det.Process(0.3, -0.2, 1.0, 1000.5), 0.0);
  EXPECT_EQ(det.SampleCount(), 2);
}

TEST(DetectorTest, ConstantInputIsFilteredToZeroAndNeverFires) {
  Feeder f;
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(f.Feed(kRestX, kRestY, kRestZ), 0.0) << i;
  EXPECT_TRUE(f.det.Events().empty());
  EXPECT_EQ(f.det.STALTAActive(), (std::array<bool, 3>{false, false, false}));
}

TEST(DetectorTest, AStepOfOneTenthGIsAVibration) {
  Feeder f;
  f.RestUntil(104);  // call 105 runs neither periodic test
  const double v = f.FeedAt(kRestX + 0.1, kRestY, kRestZ, 1700000000.25);
  EXPECT_NEAR(v, 0.095, 1e-12);
  EXPECT_EQ(f.det.STALTAActive(), (std::array<bool, 3>{true, true, true}));
  ASSERT_EQ(f.det.Events().size(), 1u);
  const Event& ev = f.det.Events().back();
  EXPECT_EQ(ev.Severity, "VIBRATION");
  EXPECT_EQ(ev.Amplitude, v);
  EXPECT_EQ(ev.Sources, (SourceSet{"STA/LTA", "CUSUM"}));
  EXPECT_EQ(testutil::SinceEpoch(ev.Time),
            testutil::SinceEpoch(base::TimePoint{} + seconds(1700000000) + milliseconds(250)));
}

struct TimeCase {
  const char* name;
  double t;
  base::TimePoint want;
};

class EventTimeTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(EventTimeTest, IsTheSampleTimeTruncatedToNanoseconds) {
  Feeder f;
  f.RestUntil(104);
  f.FeedAt(kRestX + 0.1, kRestY, kRestZ, GetParam().t);
  ASSERT_EQ(f.det.Events().size(), 1u);
  EXPECT_EQ(testutil::SinceEpoch(f.det.Events().back().Time),
            testutil::SinceEpoch(GetParam().want));
}

constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Times, EventTimeTest,
    ::testing::Values(TimeCase{"Whole", 1700000000.0, base::TimePoint{} + seconds(1700000000)},
                      TimeCase{"Quarter", 2.75, base::TimePoint{} + seconds(2) + milliseconds(750)},
                      // 1.1 is stored as a little more than 1.1: the excess is cut, not rounded.
                      TimeCase{"Truncated", 1.1,
                               base::TimePoint{} + seconds(1) + milliseconds(100)},
                      // Far beyond what a time point holds: clamped instead of overflowing.
                      TimeCase{"Huge", 1e300, base::TimePoint::max()},
                      TimeCase{"Infinite", kInf, base::TimePoint::max()}),
    [](const auto& info) { return std::string(info.param.name); });

struct SpacingCase {
  const char* name;
  std::vector<double> offsets;  // times of three detecting samples after the first
  std::vector<bool> classified;
};

class SpacingTest : public ::testing::TestWithParam<SpacingCase> {};

// After a step the filter output decays over several samples and the upper CUSUM fires
// on each of them, so consecutive samples all carry a detection.
TEST_P(SpacingTest, DetectionsWithin10msOfTheLastEventAreDropped) {
  const SpacingCase& c = GetParam();
  constexpr double t0 = 2.0;
  Feeder f;
  f.RestUntil(102);
  f.FeedAt(kRestX + 0.1, kRestY, kRestZ, t0);  // call 103
  ASSERT_NE(f.EventAt(103), nullptr);
  for (std::size_t i = 0; i < c.offsets.size(); ++i) {
    const int64_t call = 104 + static_cast<int64_t>(i);
    f.FeedAt(kRestX + 0.1, kRestY, kRestZ, t0 + c.offsets[i]);
    EXPECT_EQ(f.EventAt(call) != nullptr, c.classified[i]) << "call " << call;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, SpacingTest,
    ::testing::Values(SpacingCase{"WellApart", {0.02, 0.04}, {true, true}},
                      SpacingCase{"JustOver", {0.0101, 0.0202}, {true, true}},
                      SpacingCase{"Within", {0.005, 0.008}, {false, false}},
                      // A dropped detection does not move the reference: 15 ms after the last event
                      // counts, although only 5 ms after the dropped one.
                      SpacingCase{
                          "MeasuredFromTheLastEvent", {0.01, 0.015, 0.02}, {false, true, false}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpacingTest, ExactlyTenMillisecondsIsDropped) {
  // 2.01 is stored as 2.00999999999999978..., so 2.01 - 2.0 is not above 0.01.
  constexpr double t0 = 2.0, t1 = 2.01;
  ASSERT_LE(t1 - t0, 0.01);
  Feeder f;
  f.RestUntil(102);
  f.FeedAt(kRestX + 0.1, kRestY, kRestZ, t0);
  f.FeedAt(kRestX + 0.1, kRestY, kRestZ, t1);
  EXPECT_EQ(f.det.Events().size(), 1u);
}

// Alternating input at the sample rate: after its onset the filter output settles to a
// constant magnitude of about 0.049 g, on which the CUSUM fires every sample.
double alternate(int64_t k) { return k % 2 == 0 ? kRestX + 0.1 : kRestX; }

TEST(DetectorTest, AFiredSTALTAPairWaitsForItsOffLevelBeforeFiringAgain) {
  Feeder f;
  f.RestUntil(104);
  const int64_t onset = 105;
  for (int64_t k = 0; k < 3000; ++k) f.Feed(alternate(k), kRestY, kRestZ);
  // All three pairs fire on the onset. As the long-term averages catch up the short
  // pair's ratio falls through its on level to below its off level and re-arms; the
  // slowest pair's ratio ends between its levels (still active). None fires again.
  EXPECT_EQ(f.CallsNaming(kSTALTA, 1, f.det.SampleCount()), std::vector<int64_t>{onset});
  EXPECT_EQ(f.det.STALTAActive(), (std::array<bool, 3>{false, false, true}));
  // Not for want of events: the CUSUM kept classifying the vibration throughout.
  EXPECT_GE(f.det.Events().Appended(), 2990);

  // A pause lets the short-term averages drop; the next onset fires the re-armed pairs.
  f.RestUntil(f.det.SampleCount() + 300);
  const int64_t again = f.det.SampleCount() + 1;
  for (int64_t k = 0; k < 10; ++k) f.Feed(alternate(k), kRestY, kRestZ);
  EXPECT_EQ(f.CallsNaming(kSTALTA, onset + 1, f.det.SampleCount()), std::vector<int64_t>{again});
}

TEST(DetectorTest, KurtosisRunsFromCall51AndPeakFromCall60EveryTenSamples) {
  Feeder f;
  f.RestUntil(44);
  f.Feed(kRestX + 0.1, kRestY, kRestZ);  // call 45: a one-sample spike
  f.RestUntil(200);
  // The spike stays in the kurtosis window (the newest 100 values) up to call 144 and
  // makes the distribution heavy-tailed, so every test in that span fires.
  EXPECT_EQ(f.CallsNaming(kKurtosis, 1, 144),
            (std::vector<int64_t>{51, 61, 71, 81, 91, 101, 111, 121, 131, 141}));
  // While most of the peak window is the exact zeros from before the spike its median
  // and MAD are 0, and any later (decaying, non-zero) magnitude stands out.
  EXPECT_EQ(f.CallsNaming(kPeak, 1, 85), (std::vector<int64_t>{60, 70, 80}));
}

TEST(DetectorTest, KeepsTheNewest500Events) {
  Feeder f;
  f.RestUntil(104);
  std::vector<base::TimePoint> times;  // of every event, in order
  for (int64_t k = 0; f.det.Events().Appended() < 1200; ++k) {
    const int64_t before = f.det.Events().Appended();
    f.Feed(alternate(k), kRestY, kRestZ);
    if (f.det.Events().Appended() != before) times.push_back(f.det.Events().back().Time);
    if (f.det.Events().Appended() == 501) {
      ASSERT_EQ(f.det.Events().size(), 500u);
      EXPECT_EQ(testutil::SinceEpoch(f.det.Events().front().Time), testutil::SinceEpoch(times[1]));
    }
  }
  const EventList& events = f.det.Events();
  ASSERT_EQ(events.size(), 500u);
  std::size_t i = times.size() - 500;
  for (const Event& ev : events)
    ASSERT_EQ(testutil::SinceEpoch(ev.Time), testutil::SinceEpoch(times[i++]));
  EXPECT_EQ(events.FirstNew(1190), 490u);
}

class NonFiniteInputTest : public ::testing::TestWithParam<double> {};

// Such a sample is not screened out: it poisons the filter for the rest of this
// analyser's life, so even a vibration that would fire every detector goes unreported
// (an infinite sample itself may still be classified), and nothing on the way, the
// peak test's order statistics on a window holding NaN included, misbehaves.
TEST_P(NonFiniteInputTest, SilencesTheAnalyserWithoutHarm) {
  Feeder f;
  f.RestUntil(249);
  f.Feed(GetParam(), kRestY, kRestZ);  // call 250
  f.Feed(kRestX, kRestY, kRestZ);
  for (int64_t k = 0; k < 600; ++k) EXPECT_TRUE(std::isnan(f.Feed(alternate(k), kRestY, kRestZ)));
  EXPECT_EQ(f.CallsNaming(kSTALTA, 251, f.det.SampleCount()).size(), 0u);
  EXPECT_LE(f.det.Events().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Inputs, NonFiniteInputTest,
                         ::testing::Values(std::numeric_limits<double>::quiet_NaN(), kInf, -kInf));

struct SeverityCase {
  const char* name;
  SourceSet names;
  double v;
  std::string_view want;
};

class SeverityTest : public ::testing::TestWithParam<SeverityCase> {};

TEST_P(SeverityTest, FirstMatchingRuleDecides) {
  EXPECT_EQ(severityOf(GetParam().names, GetParam().v), GetParam().want);
}

const double kAbove002 = std::nextafter(0.02, 1.0);

INSTANTIATE_TEST_SUITE_P(
    Rules, SeverityTest,
    ::testing::Values(
        SeverityCase{"ThreeNamesAbove002", {kSTALTA, kCUSUM, kPeak}, kAbove002, kChocMoyen},
        SeverityCase{"ThreeNamesAt002WithPeak", {kSTALTA, kCUSUM, kPeak}, 0.02, kMicroChoc},
        SeverityCase{"ThreeNamesWithoutPeak", {kSTALTA, kCUSUM, kKurtosis}, 0.5, kChocMoyen},
        SeverityCase{"ThreeNamesAt002WithoutPeak", {kSTALTA, kCUSUM, kKurtosis}, 0.02, kVibration},
        SeverityCase{"TwoNamesAreNeverMedium", {kSTALTA, kCUSUM}, 0.9, kVibration},
        SeverityCase{"PeakAbove0005", {kPeak}, 0.0051, kMicroChoc},
        SeverityCase{"PeakAt0005", {kPeak}, 0.005, kVibLegere},
        SeverityCase{"PeakAndCusumAt0005", {kPeak, kCUSUM}, 0.005, kVibration},
        SeverityCase{"CusumAbove0003", {kCUSUM}, 0.0031, kVibration},
        SeverityCase{"STALTAAt0003", {kSTALTA}, 0.003, kVibLegere},
        SeverityCase{"KurtosisAloneIsNoVibration", {kKurtosis}, 0.01, kVibLegere},
        SeverityCase{"Above0001", {kSTALTA}, 0.0011, kVibLegere},
        SeverityCase{"At0001", {kCUSUM}, 0.001, kMicroVib},
        SeverityCase{"Tiny", {kKurtosis, kPeak}, 0.0002, kMicroVib}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Recorded-style traces -------------------------------------------------------------

using fakes::Noise;

int rank(std::string_view severity) {
  for (int i = 0;
       std::string_view s : {kMicroVib, kVibLegere, kVibration, kMicroChoc, kChocMoyen}) {
    if (s == severity) return i;
    ++i;
  }
  return -1;
}

struct Motion {
  double x, y, z;
};

struct TraceCase {
  const char* name;
  int64_t start;                          // call of the motion's first sample
  int64_t samples;                        // how long it lasts
  std::function<Motion(int64_t)> motion;  // added to the resting vector, k from 0
  std::string_view strongest;             // the strongest class while it lasts
};

class TraceTest : public ::testing::TestWithParam<TraceCase> {};

// A fresh analyser (as the motion source makes one every few seconds) on a laptop at
// rest with 0.4 mg of noise per axis, stamped at 100 samples per second the way the
// motion source lays out a batch. Rest alone never goes beyond MICRO_VIB.
TEST_P(TraceTest, IsClassifiedByItsStrongestEvent) {
  const TraceCase& c = GetParam();
  Noise noise(42);
  Detector det = New();
  const double base = 1765000000.0;
  int strongestRest = -1, strongestMotion = -1;
  const int64_t end = c.start + c.samples + 100;
  for (int64_t call = 1; call <= end; ++call) {
    Motion m{0, 0, 0};
    if (call >= c.start && call < c.start + c.samples) m = c.motion(call - c.start);
    const int64_t before = det.Events().Appended();
    det.Process(kRestX + m.x + noise.Next(0.0004), kRestY + m.y + noise.Next(0.0004),
                kRestZ + m.z + noise.Next(0.0004), base + static_cast<double>(call) / 100.0);
    if (det.Events().Appended() == before) continue;
    const int r = rank(det.Events().back().Severity);
    // The filter rings for a few samples after the motion ends.
    if (call >= c.start && call < c.start + c.samples + 20) {
      strongestMotion = std::max(strongestMotion, r);
    } else {
      strongestRest = std::max(strongestRest, r);
    }
  }
  EXPECT_LE(strongestRest, rank(kMicroVib));
  EXPECT_EQ(strongestMotion, rank(c.strongest));
}

constexpr double kTwoPi = 2 * std::numbers::pi;

// Picked up and shaken: a couple of hertz, a few tenths of a g, for a second and a half.
// Its onset is gradual, so only the short STA/LTA pair fires, early and weakly, and the
// strongest class comes from the peak test agreeing with the CUSUM.
Motion shake(int64_t k) {
  const double s = static_cast<double>(k) / 100.0;
  // Swelling and fading over the whole span, as hands pick the laptop up and put it down.
  const double e = std::pow(std::sin(std::numbers::pi * static_cast<double>(k) / 150.0), 2);
  return {e * 0.3 * std::sin(kTwoPi * 2.5 * s), e * 0.2 * std::sin(kTwoPi * 2.5 * s + 1.0),
          e * 0.1 * std::sin(kTwoPi * 5 * s)};
}

// A bump against the laptop: a sharp jolt of several hundredths of a g, ringing briefly.
// Three detectors agree only when its onset falls on a kurtosis (or peak) test sample.
Motion bump(int64_t k) {
  const double s = static_cast<double>(k) / 100.0;
  const double ring = std::exp(-static_cast<double>(k) / 3) * std::cos(kTwoPi * 12 * s);
  return {0.04 * ring, 0, 0.06 * ring};
}

// A finger tap on the palm rest: a sharp, quickly damped ring of about 15 mg.
Motion tap(int64_t k) {
  const double s = static_cast<double>(k) / 100.0;
  return {0, 0, 0.015 * std::exp(-static_cast<double>(k) / 1.5) * std::cos(kTwoPi * 25 * s)};
}

// A knock on the table the laptop stands on: a faint ring of about 2 mg.
Motion knock(int64_t k) {
  const double s = static_cast<double>(k) / 100.0;
  return {0, 0, 0.002 * std::exp(-static_cast<double>(k) / 8) * std::sin(kTwoPi * 15 * s)};
}

INSTANTIATE_TEST_SUITE_P(Recorded, TraceTest,
                         ::testing::Values(TraceCase{"Shake", 213, 150, shake, kMicroChoc},
                                           TraceCase{"BumpOnKurtosisTest", 211, 20, bump,
                                                     kChocMoyen},
                                           TraceCase{"Tap", 213, 10, tap, kVibration},
                                           // The same tap struck on a peak-test sample.
                                           TraceCase{"TapOnPeakTest", 210, 10, tap, kMicroChoc},
                                           TraceCase{"TableKnock", 213, 30, knock, kVibLegere}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace detector
