/*
 * Turns bytes into lower-case hex and back; decoding accepts either case and refuses the whole
 * input at the first bad pair, so no partial result gets out.
 */
#include "corvel/core/hex.hpp"

namespace corvel::core::hex {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int nibble(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view to_string(HexError error) noexcept {
  switch (error) {
    case HexError::OddLength:
      return "hex input has an odd length";
    case HexError::InvalidCharacter:
      return "hex input contains a non-hex character";
  }
  return "hex error";
}

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

Result<std::vector<std::uint8_t>, HexError> decode(std::string_view text) {
  // Empty text passes and decodes to no bytes.
  if (text.size() % 2 != 0) return fail(HexError::OddLength);
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    // A non-hex character gives -1, so both halves are checked before the shift. For "4f", hi is 4
    // and lo is 15, giving 4 * 16 + 15 = 79.
    if (hi < 0 || lo < 0) return fail(HexError::InvalidCharacter);
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

}  // namespace corvel::core::hex
