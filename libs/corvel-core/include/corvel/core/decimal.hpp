// Decimal numbers in text, read the same whatever the process's locale is.
#pragma once

#include <optional>
#include <string_view>

namespace corvel::core {

// The value of `text` when the whole of it is a decimal number as the C
// locale writes one: an optional '-', digits with at most one '.' (at least
// one digit in all), and an optional exponent ('e' or 'E', an optional sign,
// digits). No spaces, no '+' in front, no hexadecimal, no "inf" or "nan".
// None otherwise, and when the value lies outside double's range.
//
// std::from_chars into floating point would say the same, but libc++ before
// LLVM 20 has no such overloads, and strtod reads the locale's decimal point.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace corvel::core
