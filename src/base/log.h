// The process-wide structured logger. A record is a fixed message plus named attributes
// in a fixed order, written to standard error as one line.
//
// Default form (info and above):
//   2026/12/15 02:43:49 INFO watching sensitivity=0.05 cooldown=2s
// Verbose form (debug and above):
//   time=2026-12-15T02:43:49.123+01:00 level=INFO msg=watching sensitivity=0.05
// A string value (and in the verbose form the message) that is empty or holds a space,
// a double quote, "=" or a non-printing character is quoted with backslash escapes.
// Every function here is thread-safe; records never interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"

namespace base::log {

enum class Level { kDebug, kInfo, kWarn, kError };

class Value {
 public:
  using Variant =
      std::variant<std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds>;
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const ::base::Error& e) : v_(e.text()) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  Value(float d) : v_(static_cast<double>(d)) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      v_ = static_cast<int64_t>(i);
    } else {
      v_ = static_cast<uint64_t>(i);
    }
  }
  template <class R, class P>
  Value(std::chrono::duration<R, P> d)
      : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}

  // The value's text before quoting.
  std::string Text() const;

 private:
  Variant v_;
};

struct Attr {
  std::string_view key;
  Value value;
};

void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {});
void Info(std::string_view msg, std::initializer_list<Attr> attrs = {});
void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {});
void Error(std::string_view msg, std::initializer_list<Attr> attrs = {});
void Write(Level level, std::string_view msg, std::span<const Attr> attrs);

// Switches between the default form (false) and the verbose form with debug records.
void SetVerbose(bool verbose);
bool Verbose();

// Where complete lines (with their line feed) go; an empty function restores standard
// error. Returns the sink it replaces. The sink is called under the logger's lock, one
// record at a time, and must not log. For tests, and for the terminal loop, which shares
// a screen line with the live readings.
std::function<void(std::string_view)> SetSink(std::function<void(std::string_view)> sink);

// One record as a line with its line feed, `now` in local time.
std::string FormatRecord(Level level, std::string_view msg, std::span<const Attr> attrs,
                         bool verbose, std::chrono::system_clock::time_point now);

// s in double quotes with backslash escapes, as a quoted value is written.
std::string Quote(std::string_view s);

// Appends s, quoted and escaped when the rule above asks for it.
void AppendMaybeQuoted(std::string& out, std::string_view s);

// How lists and maps appear as attribute values: [a b] and map[k:v k2:v2].
std::string List(const std::vector<std::string>& items);
std::string Map(const std::map<std::string, std::string>& m);

}  // namespace base::log
