#include "accel/detector/grab.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/subprocess.h"
#include "support/test_util.h"

namespace detector {
namespace {

// One trace of tests/data/snatch (see make_traces.py there for what each one is).
struct Trace {
  std::string name;
  bool grab = false;
  double lift_start = 0;
  struct Row {
    double t, x, y, z;
  };
  std::vector<Row> rows;
};

std::optional<Trace> loadTrace(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  Trace tr;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("# ")) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string key = line.substr(2, colon - 2);
      const std::string value = line.substr(std::min(line.size(), colon + 2));
      if (key == "name") tr.name = value;
      if (key == "grab") tr.grab = value == "yes";
      if (key == "lift_start") tr.lift_start = std::stod(value);
      continue;
    }
    if (line.empty() || line.starts_with("t,")) continue;
    std::istringstream fields(line);
    Trace::Row r{};
    char comma = 0;
    fields >> r.t >> comma >> r.x >> comma >> r.y >> comma >> r.z;
    if (!fields) return std::nullopt;
    tr.rows.push_back(r);
  }
  return tr;
}

std::vector<Trace> loadDir(const std::filesystem::path& dir) {
  std::vector<Trace> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() != ".csv") continue;
    auto tr = loadTrace(e.path());
    EXPECT_TRUE(tr.has_value()) << e.path();
    if (tr) out.push_back(std::move(*tr));
  }
  std::ranges::sort(out, {}, &Trace::name);
  return out;
}

// Feeds a whole trace (from `from` seconds on) and returns the time of the detection,
// if any, and whether Moving() held at the last sample.
struct Outcome {
  std::optional<double> detected_at;
  bool moving_at_end = false;
};

Outcome play(const Trace& tr, GrabSettings settings, double from = 0) {
  GrabDetector det(settings);
  Outcome out;
  for (const auto& r : tr.rows) {
    if (r.t < from) continue;
    if (det.Process(r.x, r.y, r.z, r.t)) {
      EXPECT_FALSE(out.detected_at.has_value()) << tr.name << ": detected twice";
      out.detected_at = r.t;
    }
  }
  out.moving_at_end = det.Moving();
  return out;
}

const char* levelName(GrabSensitivity s) {
  switch (s) {
    case GrabSensitivity::kLow:
      return "low";
    case GrabSensitivity::kMedium:
      return "medium";
    case GrabSensitivity::kHigh:
      return "high";
  }
  return "?";
}

// The table: no lock on use, a lock within 1.0 s of the lift on every grab. Returns the
// time-to-lock of each grab, for the record.
std::vector<std::pair<std::string, double>> checkTable(const std::vector<Trace>& traces,
                                                       GrabSettings settings) {
  std::vector<std::pair<std::string, double>> locks;
  for (const Trace& tr : traces) {
    SCOPED_TRACE(tr.name + " at " + levelName(settings.Sensitivity));
    const Outcome o = play(tr, settings);
    if (!tr.grab) {
      EXPECT_FALSE(o.detected_at.has_value()) << "locked at " << o.detected_at.value_or(0) << " s";
      continue;
    }
    if (!o.detected_at) {
      ADD_FAILURE() << "never locked";
      continue;
    }
    const double ttl = *o.detected_at - tr.lift_start;
    EXPECT_GE(ttl, 0.0) << "locked before the lift";
    EXPECT_LE(ttl, 1.0);
    // Still carried off at the end: the alarm's "motion goes on" holds.
    EXPECT_TRUE(o.moving_at_end);
    locks.emplace_back(tr.name, ttl);
  }
  return locks;
}

std::filesystem::path snatchDir() { return std::filesystem::path(KORVALEN_TEST_DATA) / "snatch"; }

class GrabTraces : public ::testing::TestWithParam<GrabSensitivity> {};

TEST_P(GrabTraces, CommittedTable) {
  const std::vector<Trace> traces = loadDir(snatchDir());
  // Every kind of use and of grab is there, so a lost file cannot thin the table.
  std::vector<std::string> names;
  for (const Trace& tr : traces) names.push_back(tr.name);
  for (const char* want :
       {"typing_light", "typing_heavy", "tap_case", "desk_bump", "slide_aside", "set_down",
        "lid_close_open", "train_lap", "grab_walk", "grab_run", "grab_tuck", "grab_slow"}) {
    EXPECT_NE(std::ranges::find(names, want), names.end()) << want;
  }
  for (const auto& [name, ttl] : checkTable(traces, {.Sensitivity = GetParam()})) {
    RecordProperty(name + "_ms", static_cast<int>(std::lround(ttl * 1000)));
    std::printf("%-8s %-10s locked %4.0f ms after the lift's start\n", levelName(GetParam()),
                name.c_str(), ttl * 1000);
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, GrabTraces,
                         ::testing::Values(GrabSensitivity::kLow, GrabSensitivity::kMedium,
                                           GrabSensitivity::kHigh),
                         [](const auto& info) { return std::string(levelName(info.param)); });

// The committed traces are one draw; the table must hold for others from the same
// ranges, or the thresholds only fit that draw.
TEST(GrabTracesOtherSeeds, TableHolds) {
  if (!base::LookPath("python3")) GTEST_SKIP() << "no python3";
  const std::string script = (snatchDir() / "make_traces.py").string();
  for (int seed : {11, 23, 37}) {
    testutil::TempDir dir;
    auto made = base::Run("python3", {script, "--seed", std::to_string(seed), "--out", dir.path()},
                          {}, base::Stdio::kNull, base::Stdio::kInherit);
    ASSERT_TRUE(made.has_value()) << made.error().text();
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<Trace> traces = loadDir(dir.path());
    EXPECT_EQ(traces.size(), 12u);
    for (const auto& [name, ttl] : checkTable(traces, {})) {
      std::printf("seed %-3d %-10s locked %4.0f ms after the lift's start\n", seed, name.c_str(),
                  ttl * 1000);
    }
  }
}

// Use on a desk ends still: the motion the alarm waits for is not reported.
TEST(GrabDetector, DeskUseEndsNotMoving) {
  for (const Trace& tr : loadDir(snatchDir())) {
    if (tr.grab || tr.name == "train_lap") continue;
    EXPECT_FALSE(play(tr, {}).moving_at_end) << tr.name;
  }
}

// Taken from where it never rested (a lap, a train): no rest is learned, the tilt cannot
// fire, and the rhythm of the steps must do it, later than a tilt would. The slow lift's
// slow walk bounces under the rhythm's level and is left out.
TEST(GrabDetector, StepsAloneLockWithoutARest) {
  for (const Trace& tr : loadDir(snatchDir())) {
    if (!tr.grab || tr.name == "grab_slow") continue;
    const Outcome o = play(tr, {}, tr.lift_start);
    ASSERT_TRUE(o.detected_at.has_value()) << tr.name;
    EXPECT_LE(*o.detected_at - tr.lift_start, 3.5) << tr.name;
  }
}

// A synthetic laptop with a hair of noise, turned about x by a hand: each Hold moves it
// to the new angle over 0.3 s, then keeps it there.
class Tilted {
 public:
  explicit Tilted(GrabDetector& det) : det_(det) {}
  // Feeds `seconds` ending at `deg` of tilt; returns the times of detections.
  std::vector<double> Hold(double deg, double seconds) {
    std::vector<double> hits;
    const double from = deg_;
    const auto n = static_cast<int>(std::lround(seconds * 100));
    for (int i = 0; i < n; ++i) {
      const double u = std::min(1.0, i / 30.0);
      deg_ = from + (deg - from) * (0.5 - 0.5 * std::cos(std::numbers::pi * u));
      const double r = deg_ * std::numbers::pi / 180;
      const double wobble = (n_ % 2 ? 1 : -1) * 0.0005;
      if (det_.Process(wobble, std::sin(r), std::cos(r) + wobble, t())) hits.push_back(t());
      ++n_;
    }
    return hits;
  }
  double t() const { return 1000.0 + static_cast<double>(n_) / 100.0; }

 private:
  GrabDetector& det_;
  double deg_ = 0;
  int64_t n_ = 0;
};

TEST(GrabDetector, LearnsRestOnlyWhenStill) {
  GrabDetector det;
  Tilted laptop(det);
  EXPECT_TRUE(laptop.Hold(0, 0.9).empty());
  EXPECT_FALSE(det.HasRest());
  // Turned without a rest: nothing to compare with.
  EXPECT_TRUE(laptop.Hold(40, 0.5).empty());
  EXPECT_FALSE(det.HasRest());
  EXPECT_EQ(det.TiltDegrees(), 0);
  // Held still at 40 degrees: once the shaking of the turn has died down, a still
  // second makes that the rest.
  EXPECT_TRUE(laptop.Hold(40, 3).empty());
  EXPECT_TRUE(det.HasRest());
  EXPECT_LT(det.TiltDegrees(), 0.5);
}

TEST(GrabDetector, LatchesUntilReset) {
  GrabDetector det;
  Tilted laptop(det);
  laptop.Hold(0, 1.5);
  ASSERT_TRUE(det.HasRest());
  // Turned to 30 degrees and left there: one detection, the hold time after the
  // low-passed gravity passes the angle, and never a second.
  const double turned = laptop.t();
  std::vector<double> hits = laptop.Hold(30, 0.8);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_GT(hits[0] - turned, 0.3);
  EXPECT_LT(hits[0] - turned, 0.6);
  EXPECT_TRUE(det.Detected());
  // Reset keeps the rest, so the turn still stands and is detected again.
  det.Reset();
  EXPECT_FALSE(det.Detected());
  hits = laptop.Hold(30, 0.35);
  EXPECT_EQ(hits.size(), 1u);
  // Forgetting the rest: once the turn's shaking has died down, the turned laptop is
  // still for a second and becomes the rest; no detection meanwhile.
  det.ResetRest();
  EXPECT_FALSE(det.HasRest());
  EXPECT_TRUE(laptop.Hold(30, 2.5).empty());
  EXPECT_TRUE(det.HasRest());
  EXPECT_LT(det.TiltDegrees(), 0.5);
}

TEST(GrabDetector, SensitivitySetsTheAngle) {
  // Turned and held: low fires beyond 12 degrees, medium beyond 10, high beyond 8.
  struct Case {
    double deg;
    bool low, medium, high;
  };
  for (const Case& c : {Case{7, false, false, false}, Case{9, false, false, true},
                        Case{11, false, true, true}, Case{13, true, true, true}}) {
    for (auto [level, fires] :
         {std::pair{GrabSensitivity::kLow, c.low}, std::pair{GrabSensitivity::kMedium, c.medium},
          std::pair{GrabSensitivity::kHigh, c.high}}) {
      GrabDetector det({.Sensitivity = level});
      Tilted laptop(det);
      laptop.Hold(0, 1.5);
      EXPECT_EQ(!laptop.Hold(c.deg, 0.9).empty(), fires) << c.deg << " at " << levelName(level);
    }
  }
}

}  // namespace
}  // namespace detector
