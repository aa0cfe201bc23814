// Lower-case hexadecimal encoding; decoding accepts both cases.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/core/error.hpp"

namespace corvel::core::hex {

enum class HexError {
  OddLength,         // "hex input has an odd length"
  InvalidCharacter,  // "hex input contains a non-hex character"
};

std::string_view to_string(HexError error) noexcept;
inline Error to_error(HexError error) { return Error(std::string(to_string(error))); }

// Two lower-case digits per byte, high nibble first.
std::string encode(std::span<const std::uint8_t> bytes);
inline std::string encode(std::string_view bytes) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The bytes of `text`. An odd length fails before any character is looked at.
Result<std::vector<std::uint8_t>, HexError> decode(std::string_view text);

}  // namespace corvel::core::hex
