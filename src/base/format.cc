#include "base/format.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <locale>
#include <sstream>

#include <fmt/format.h>

namespace base {
namespace {

// The shortest digits of |v| and its decimal exponent: v = 0.d1d2d3... * 10^(point).
struct Digits {
  std::string digits;  // no leading or trailing zeros, at least one digit
  int point = 0;       // position of the decimal point relative to the first digit
};

// fmt's default form of a double is its shortest round-trip digits (Dragonbox), written
// either fixed ("123.45", "0.001") or with an exponent ("1.5e-07"); both are read back into
// digits and a point here. std::to_chars would give them directly but is unavailable for
// floating point in Apple's libc++ before macOS 13.3.
Digits ShortestDigits(double v) {
  char buf[64];
  auto end = fmt::format_to_n(buf, sizeof buf, "{}", std::fabs(v)).out;
  std::string_view s(buf, static_cast<size_t>(end - buf));
  size_t e = s.find('e');
  int exp = e == std::string_view::npos ? 0 : std::atoi(std::string(s.substr(e + 1)).c_str());
  std::string_view mantissa = s.substr(0, e);
  size_t dot = mantissa.find('.');
  Digits d;
  d.point = static_cast<int>(dot == std::string_view::npos ? mantissa.size() : dot) + exp;
  for (char c : mantissa) {
    if (c == '.') continue;
    if (d.digits.empty() && c == '0') {
      --d.point;  // a leading zero ("0.001") moves the point, it is no digit
      continue;
    }
    d.digits += c;
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

std::string Fixed(const Digits& d) {
  std::string out;
  if (d.point <= 0) {
    out = "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += d.digits;
  } else if (static_cast<size_t>(d.point) >= d.digits.size()) {
    out = d.digits;
    out.append(static_cast<size_t>(d.point) - d.digits.size(), '0');
  } else {
    out = d.digits.substr(0, d.point) + "." + d.digits.substr(d.point);
  }
  return out;
}

// d.ddde±XX with at least two exponent digits, or one when `short_exp` (JSON's form).
std::string Exponent(const Digits& d, bool short_exp) {
  std::string out = d.digits.substr(0, 1);
  if (d.digits.size() > 1) {
    // Appended piece by piece: "." + substr(...) trips a false -Wrestrict in GCC 12 at -O3.
    out += '.';
    out.append(d.digits, 1);
  }
  int exp = d.point - 1;
  out += exp < 0 ? "e-" : "e+";
  int a = std::abs(exp);
  if (a < 10 && !short_exp) out += '0';
  out += std::to_string(a);
  return out;
}

std::string Format(double v, bool json) {
  if (std::isnan(v)) return json ? "null" : "NaN";
  if (std::isinf(v)) return json ? "null" : (v > 0 ? "+Inf" : "-Inf");
  if (v == 0) return std::signbit(v) && !json ? "-0" : "0";
  Digits d = ShortestDigits(v);
  int exp = d.point - 1;
  bool use_exp;
  if (json) {
    double a = std::fabs(v);
    use_exp = a < 1e-6 || a >= 1e21;
  } else {
    use_exp = exp < -4 || exp >= 6;
  }
  std::string body = use_exp ? Exponent(d, json && exp < 0) : Fixed(d);
  return v < 0 ? "-" + body : body;
}

}  // namespace

std::string FormatFloatJSON(double v) { return Format(v, true); }
std::string FormatFloatShort(double v) { return Format(v, false); }

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  // Below a second: one unit with a fraction (1.5ms).
  auto with_fraction = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t frac = v % unit;
    if (frac != 0) {
      std::string f = std::to_string(frac + unit).substr(1);  // zero-padded
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = with_fraction(u, 1000) + "µs";
  } else if (u < 1000000000) {
    out = with_fraction(u, 1000000) + "ms";
  } else {
    uint64_t secs_ns = u % 60000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    out = with_fraction(secs_ns, 1000000000) + "s";
    if (mins > 0) {
      uint64_t hours = mins / 60;
      mins %= 60;
      out = std::to_string(mins) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

namespace {

// The value of a decimal without exponent whose digits, read as one integer, are at most
// 2^53 and of which at most 22 follow the point; nullopt for any other text. Both that
// integer and the power of ten are then exact doubles, so one division rounds correctly.
// This is how the accelerometer's raw attributes read, a hundred times a second, where
// the stream below costs a locale and an allocation per number.
std::optional<double> exactShortDecimal(std::string_view text) {
  static constexpr uint64_t kExactLimit = uint64_t{1} << 53;
  static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const bool negative = text.starts_with('-');
  uint64_t m = 0;
  size_t fraction = 0;
  bool point = false;
  for (char c : text.substr(negative ? 1 : 0)) {
    if (c == '.') {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;  // an exponent
    m = m * 10 + static_cast<uint64_t>(c - '0');
    if (m > kExactLimit) return std::nullopt;
    if (point && ++fraction >= std::size(kPowersOfTen)) return std::nullopt;
  }
  const double v = static_cast<double>(m) / kPowersOfTen[fraction];
  return negative ? -v : v;
}

}  // namespace

std::optional<double> ParseDecimal(std::string_view text) {
  // The stream does the rounding; the grammar is checked first because the libraries'
  // number parsers differ at the edges (libc++ also takes hexadecimal).
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  if (std::optional<double> v = exactShortDecimal(text)) return v;

  std::istringstream in{std::string(text)};
  in.imbue(std::locale::classic());
  double v = 0;
  in >> v;
  if (in.fail() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace base
