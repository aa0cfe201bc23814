#include "corvel/core/decimal.hpp"

#include <cmath>
#include <locale>
#include <sstream>
#include <string>

namespace corvel::core {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `text` is, as a whole, a number of the form parse_decimal accepts.
bool well_formed(std::string_view text) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    return i - start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  std::size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == text.size();
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
  if (!well_formed(text)) return std::nullopt;
  // The classic locale's stream: '.' is the decimal point and nothing groups
  // digits, whatever the global C or C++ locale says.
  std::istringstream in{std::string(text)};
  in.imbue(std::locale::classic());
  double value = 0;
  in >> value;
  if (in.fail() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace corvel::core
