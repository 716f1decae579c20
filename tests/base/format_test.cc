#include "base/format.h"

#include <clocale>
#include <cmath>
#include <locale>
#include <optional>

#include <gtest/gtest.h>

namespace {

TEST(ParseDecimal, AcceptsWhatSensorAttributesWrite) {
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"0.009576806", 0.009576806},
      {"-512", -512.0},
      {"0", 0.0},
      {".5", 0.5},
      {"7.", 7.0},
      {"1.5e-3", 1.5e-3},
      {"2E+2", 200.0},
      {"-0.25", -0.25},
      // Correctly rounded, as from_chars and strtod round.
      {"0.1", 0.1},
      {"9007199254740993", 9007199254740992.0},
      // Around the limits of the exact short form (digits up to 2^53, up to 22 after the
      // point) and just past them, where the general parser takes over.
      {"9007199254740992", 9007199254740992.0},
      {"900719925474099.3", 900719925474099.3},
      {"900719925474099.7", 900719925474099.7},
      {"0.0000000000000000000001", 1e-22},
      {"0.00000000000000000000001", 1e-23},
      {"123456789.123456789", 123456789.123456789},
      {"0.3", 0.3},
      {"1000", 1000.0},
      {"-0.009806650", -0.00980665},
  };
  for (const Case& c : cases) {
    std::optional<double> got = base::ParseDecimal(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  for (const char* zero : {"-0", "-0.0"}) {
    std::optional<double> got = base::ParseDecimal(zero);
    ASSERT_TRUE(got) << zero;
    EXPECT_TRUE(*got == 0.0 && std::signbit(*got)) << zero;
  }
}

TEST(ParseDecimal, RejectsAnythingButAWholeFiniteDecimal) {
  for (const char* text : {"", "-", ".", "+1", " 1", "1 ", "1,5", "0x10", "1e", "1e+", "e5", "inf",
                           "nan", "-inf", "1.2.3", "12abc", "1e999", "--1"}) {
    EXPECT_EQ(base::ParseDecimal(text), std::nullopt) << '"' << text << '"';
  }
}

TEST(ParseDecimal, IgnoresTheProcessLocale) {
  // A locale whose decimal point is a comma must not change what "0.5" means. Hosts
  // without such a locale installed still run the check with the global C++ locale
  // swapped for one with a comma facet.
  struct Comma : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
  };
  std::locale old = std::locale::global(std::locale(std::locale::classic(), new Comma));
  const char* c_locale = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  std::optional<double> got = base::ParseDecimal("0.5");
  std::optional<double> comma = base::ParseDecimal("0,5");
  if (c_locale) std::setlocale(LC_NUMERIC, "C");
  std::locale::global(old);
  EXPECT_EQ(got, 0.5);
  EXPECT_EQ(comma, std::nullopt);
}

}  // namespace
