// Text forms of numbers and durations shared by the JSON encoder and the logger.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Shortest round-trip decimal form as JSON writes it: 0.05, 1, 2.04; exponent form only
// below 1e-6 or from 1e21 up (1e-7, 1e+21). Not-a-number and infinities give "null".
std::string FormatFloatJSON(double v);

// Shortest round-trip form with exponent below 1e-4 and from 1e6 up (1e-05, 2.5e+06), as
// log records write floats.
std::string FormatFloatShort(double v);

// A duration in its short form: 0s, 500ms, 1.5s, 2m30s, 1h0m0s, 250µs.
std::string FormatDuration(std::chrono::nanoseconds d);

// The finite number a whole decimal text names, correctly rounded, whatever the process's
// locale: an optional '-', digits with an optional '.', an optional exponent (0.009576,
// -512, 1.5e-3, .5). No '+', spaces, hexadecimal, inf or nan; out of range: nullopt. It
// stands in for floating-point std::from_chars, which libc++ lacks before version 20.
std::optional<double> ParseDecimal(std::string_view text);

}  // namespace base
