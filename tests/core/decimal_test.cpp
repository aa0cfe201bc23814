// Decimal numbers in text: what the grammar accepts, the values read, and
// that the process's locale does not change them.
#include "corvel/core/decimal.hpp"

#include <locale>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace corvel::core {
namespace {

TEST(Decimal, ReadsWholeCLocaleNumbersOnly) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  const Case cases[] = {
      {"0", 0.0},
      {"7", 7.0},
      {"-2", -2.0},
      {"0.5", 0.5},
      {"2.", 2.0},
      {".25", 0.25},
      {"-.75", -0.75},
      {"1e3", 1000.0},
      {"1E3", 1000.0},
      {"2.5e-1", 0.25},
      {"4e+2", 400.0},
      {"86400", 86400.0},
      {"0.1", 0.1},
      {"", std::nullopt},
      {"-", std::nullopt},
      {".", std::nullopt},
      {"-.", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1,5", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"e3", std::nullopt},
      {"0x10", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1e400", std::nullopt},
      {"--1", std::nullopt},
      {"1-", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_decimal(c.text), c.value);
  }
}

// A text cut out of a longer one is read only as far as its own end.
TEST(Decimal, ReadsOnlyTheViewNotWhatFollowsIt) {
  const std::string text = "12345";
  EXPECT_EQ(parse_decimal(std::string_view(text).substr(0, 2)), 12.0);
}

// A global C++ locale whose decimal point is ',' and which groups digits.
struct CommaDecimal : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

TEST(Decimal, IgnoresTheGlobalLocale) {
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
  const std::optional<double> half = parse_decimal("0.5");
  const std::optional<double> comma = parse_decimal("0,5");
  std::locale::global(previous);
  EXPECT_EQ(half, 0.5);
  EXPECT_EQ(comma, std::nullopt);
}

}  // namespace
}  // namespace corvel::core
