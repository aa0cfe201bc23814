// The pairing offer and its link, and the primitives that make and check
// pairing tokens, confirmation codes and device secrets.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::core {

// What a device needs to ask this host for pairing, shown to the user as a
// link (usually a QR code).
struct PairingOffer {
  std::vector<std::string> addresses;  // reachable IPv4 addresses, best first
  std::uint16_t port = 0;              // UDP port the host listens on
  std::string fingerprint;             // certificate fingerprint, 64 lower-case hex digits
  std::string token;                   // one-time pairing token, 32 lower-case hex digits
  std::string host_name;               // the computer's display name

  // "corvel://pair?h=<addresses joined by ','>&p=<port>&f=<fingerprint>&t=<token>&n=<name>".
  // Every key is always present, in this order; only the name is percent-encoded.
  std::string to_uri() const;

  bool operator==(const PairingOffer&) const = default;
};

// Copies ASCII letters, digits and "-._~:" unchanged; every other byte
// (including each byte of a multi-byte UTF-8 sequence) becomes "%XX" with
// upper-case hex digits.
std::string percent_encode(std::string_view text);

// 2n lower-case hex digits of n fresh random bytes. A failing random source is
// fatal.
std::string random_hex(std::size_t n);

// SHA-256 of the secret's bytes, as 64 lower-case hex digits.
std::string hash_secret(std::string_view secret);

// Whether `a` and `b` hold the same bytes. Different lengths answer false at
// once; otherwise every byte is visited whatever the first difference, so the
// time taken depends only on the length.
bool constant_time_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;
bool constant_time_eq(std::string_view a, std::string_view b) noexcept;

// Six decimal digits, zero-padded, from 8 random bytes taken modulo 1,000,000.
// A failing random source is fatal.
std::string random_confirmation_code();

}  // namespace corvel::core
