// What the vibration analyser reports: one Event per classified sample, carrying the
// distinct names of the change detectors that fired on it.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/time_types.h"

namespace detector {

// The names of the four change detectors, as they appear in Event::Sources.
inline constexpr std::string_view kSTALTA = "STA/LTA";
inline constexpr std::string_view kCUSUM = "CUSUM";
inline constexpr std::string_view kKurtosis = "KURTOSIS";
inline constexpr std::string_view kPeak = "PEAK";
inline constexpr std::array<std::string_view, 4> kMethodNames{kSTALTA, kCUSUM, kKurtosis, kPeak};

// The five classes, weakest first.
inline constexpr std::string_view kMicroVib = "MICRO_VIB";
inline constexpr std::string_view kVibLegere = "VIB_LEGERE";
inline constexpr std::string_view kVibration = "VIBRATION";
inline constexpr std::string_view kMicroChoc = "MICRO_CHOC";
inline constexpr std::string_view kChocMoyen = "CHOC_MOYEN";

// A set of method names, each at most once, in no particular order. Fixed-size so that
// recording an event allocates nothing; the views refer to the constants above and
// stay valid for the life of the program.
class SourceSet {
 public:
  SourceSet() = default;
  // Unknown names are left out.
  SourceSet(std::initializer_list<std::string_view> names);

  // Adds a method name; adding one already present changes nothing. False (and nothing
  // added) for a name that is not one of kMethodNames.
  bool Add(std::string_view name);
  bool Contains(std::string_view name) const;

  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const std::string_view* begin() const { return names_.data(); }
  const std::string_view* end() const { return names_.data() + n_; }

  // Equal when they hold the same names, whatever the order.
  friend bool operator==(const SourceSet& a, const SourceSet& b);

 private:
  std::array<std::string_view, kMethodNames.size()> names_{};
  std::size_t n_ = 0;
};

// One classified sample. Time is the sample's time, whole seconds plus nanoseconds
// truncated; a time point carries no zone, so showing it in local time is up to the
// reader. Severity is one of the five class names above, Amplitude the sample's
// high-passed magnitude in g.
struct Event {
  base::TimePoint Time{};
  std::string Severity;  // short enough for the string's inline buffer: no allocation
  double Amplitude = 0;
  SourceSet Sources;
};

}  // namespace detector
