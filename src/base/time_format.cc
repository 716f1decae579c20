/*
 * Converts between time points and RFC 3339 text. Formatting splits a time point into whole
 * seconds and nanoseconds, then lets the C library break the seconds into calendar fields. Parsing
 * checks the text field by field, counts days with its own calendar arithmetic instead of the C
 * library, subtracts the zone offset and clamps the result to the range of TimePoint.
 */
#include "base/time_format.h"

#include <charconv>
#include <ctime>

#include <fmt/format.h>

namespace base {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years run from March, so the leap day falls last: 1970-01-01 counts as year 1969, day 306.
  y -= m <= 2;
  // Rounds down for negative years too: January of year 0000 has y = -1, which gives era -1 and
  // yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 this is 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool IsLeapYear(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// `secs` seconds and `nanos` (0 to 999,999,999) nanoseconds after the epoch, or the
// nearest end of what a time point holds when the instant lies beyond it, so that year
// 9999 still comes after every time the clock produces instead of wrapping into one.
TimePoint ClampedTimePoint(int64_t secs, int64_t nanos) {
  using Duration = TimePoint::duration;
  using std::chrono::seconds;
  constexpr int64_t kMaxSecs = std::chrono::floor<seconds>(Duration::max()).count();
  constexpr int64_t kMinSecs = std::chrono::floor<seconds>(Duration::min()).count();
  if (secs > kMaxSecs) return TimePoint::max();
  if (secs < kMinSecs) return TimePoint::min();
  const auto sub = std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(nanos));
  if (secs == kMaxSecs) {
    // With a nanosecond clock kMaxSecs is 9223372036 and room is 854775807 ns. Comparing before
    // adding avoids the overflow.
    const Duration room = Duration::max() - seconds(kMaxSecs);
    return sub > room ? TimePoint::max() : TimePoint(seconds(kMaxSecs) + sub);
  }
  if (secs == kMinSecs) {
    // The whole second kMinSecs is itself out of reach: count back from the next one.
    const Duration next = seconds(kMinSecs + 1);
    const Duration back = seconds(1) - sub;
    // With a nanosecond clock 854775808 ns are available below next, so a sub of half a second
    // fits and one of 0.1 s clamps to the minimum.
    return back > next - Duration::min() ? TimePoint::min() : TimePoint(next - back);
  }
  return TimePoint(seconds(secs) + sub);
}

void SplitSeconds(TimePoint t, std::time_t* secs, int64_t* nanos) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t s = ns / 1'000'000'000;
  int64_t r = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow: -0.5 s splits into -1 s
  // and 500,000,000 ns.
  if (r < 0) {
    r += 1'000'000'000;
    --s;
  }
  *secs = static_cast<std::time_t>(s);
  *nanos = r;
}

// "YYYY-MM-DDTHH:MM:SS" of `t` in UTC or local time into `tm`, and the nanoseconds
// past it.
std::string DateAndTime(TimePoint t, bool utc, std::tm& tm, int64_t* nanos) {
  std::time_t secs;
  SplitSeconds(t, &secs, nanos);
  if (utc) {
    gmtime_r(&secs, &tm);
  } else {
    localtime_r(&secs, &tm);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string FormatUTCSeconds(TimePoint t) {
  std::tm tm{};
  int64_t nanos;
  return DateAndTime(t, true, tm, &nanos) + "Z";
}

std::string FormatRFC3339Nano(TimePoint t) {
  std::tm tm{};
  int64_t nanos;
  std::string out = DateAndTime(t, false, tm, &nanos);
  if (nanos != 0) {
    // The padding keeps leading zeros: 5,000,000 ns becomes "005000000", then "005". The trimming
    // stops in time because nanos isn't zero.
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first so that both fields print as positive numbers: -12600 gives
  // "-03:30".
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

std::optional<TimePoint> ParseRFC3339(std::string_view s) {
  auto num = [&](size_t pos, size_t len, int* out) {
    if (pos + len > s.size()) return false;
    // Checked digit by digit because from_chars alone would accept a minus sign or stop early.
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
    }
    std::from_chars(s.data() + pos, s.data() + pos + len, *out);
    return true;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The length test comes before any direct indexing: 19 characters of date and time plus at least
  // one for the zone.
  if (!num(0, 4, &y) || s.size() < 20 || s[4] != '-' || !num(5, 2, &mo) || s[7] != '-' ||
      !num(8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, &h) || s[13] != ':' ||
      !num(14, 2, &mi) || s[16] != ':' || !num(17, 2, &sec)) {
    return std::nullopt;
  }
  // The month is checked first because DaysInMonth uses it as an index.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 || sec > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t digits = pos - start;
    if (digits == 0) return std::nullopt;
    // Scales to nanoseconds: "25" becomes 250,000,000, and digits past the ninth are dropped.
    for (size_t i = 0; i < 9; ++i) {
      nanos = nanos * 10 + (i < digits ? s[start + i] - '0' : 0);
    }
  }
  if (pos >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh = 0, om = 0;
    if (!num(pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !num(pos + 4, 2, &om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // The offset is subtracted to reach UTC: 13:34:56+01:00 is 12:34:56Z.
  int64_t secs = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                 h * 3600 + mi * 60 + sec - offset;
  return ClampedTimePoint(secs, nanos);
}

}  // namespace base
