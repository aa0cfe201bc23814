/*
 * Builds the pairing link from an offer's fields and supplies random hex strings, six-digit codes,
 * SHA-256 digests and equality tests. The host name is percent-encoded on its way into the link,
 * while the other fields go in as they stand. The text form of the comparison views its arguments
 * as bytes and hands them to the byte form, so one loop serves both.
 */
#include "corvel/core/pairing/pairing.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "corvel/core/crypto.hpp"
#include "corvel/core/hex.hpp"

namespace corvel::core {
namespace {

bool is_unreserved(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == ':';
}

// Keeps the compiler from reasoning about `value`: it must assume the empty
// assembly reads and rewrites it, so no comparison can be short-circuited.
inline void opaque(unsigned& value) noexcept { __asm__ __volatile__("" : "+r"(value)); }

std::span<const std::uint8_t> bytes_of(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string PairingOffer::to_uri() const {
  std::string uri = "corvel://pair?h=";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    // Addresses share one parameter, separated by commas, so an address must not contain a comma
    // or an ampersand itself.
    if (i != 0) uri += ',';
    uri += addresses[i];
  }
  uri += "&p=";
  uri += std::to_string(port);
  uri += "&f=";
  uri += fingerprint;
  uri += "&t=";
  uri += token;
  uri += "&n=";
  uri += percent_encode(host_name);
  return uri;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kUpperDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      // Works byte by byte: a space (0x20) becomes %20, and a two-byte UTF-8 character such as C3
      // A9 becomes %C3%A9.
      out += kUpperDigits[c >> 4];
      out += kUpperDigits[c & 0x0f];
    }
  }
  return out;
}

std::string random_hex(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  crypto::random_bytes(bytes);
  return hex::encode(bytes);
}

std::string hash_secret(std::string_view secret) { return hex::encode(crypto::sha256(secret)); }

bool constant_time_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  // Unequal lengths end the test at once, so the running time may reveal the length but not where
  // the contents differ.
  if (a.size() != b.size()) return false;
  unsigned equal = 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // 1 when the bytes match, 0 otherwise, without a branch: the XOR is 0..255,
    // and only 0 wraps round when one is subtracted.
    const unsigned diff = static_cast<unsigned>(a[i] ^ b[i]);
    // For diff 0 the subtraction gives 0xFFFFFFFF, whose bit 8 is 1; for diff 255 it gives 254,
    // whose bit 8 is 0, and equal then stays 0.
    equal &= ((diff - 1U) >> 8U) & 1U;
    opaque(equal);
  }
  opaque(equal);
  return equal == 1U;
}

bool constant_time_eq(std::string_view a, std::string_view b) noexcept {
  return constant_time_eq(bytes_of(a), bytes_of(b));
}

std::string random_confirmation_code() {
  std::array<std::uint8_t, 8> bytes{};
  crypto::random_bytes(bytes);
  std::uint64_t value = 0;
  std::memcpy(&value, bytes.data(), sizeof value);  // the machine's byte order
  // Zero padding keeps the width fixed, so 42 becomes 000042.
  return fmt::format("{:06}", value % 1'000'000U);
}

}  // namespace corvel::core
