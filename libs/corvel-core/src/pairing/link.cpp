/*
 * Parses a pairing link into an offer of addresses, port, fingerprint, token and host name. The
 * query is first cut into five values by position, then the values are checked in turn, and the
 * first failure returns an error that wraps the specific reason. The checks are strict about
 * spelling: numbers have no leading zeros, hex is lower-case, and percent escapes appear only
 * where they are needed.
 */
#include "corvel/core/pairing/link.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvel/core/utf8.hpp"

namespace corvel::core {
namespace {

constexpr std::string_view kPrefix = "corvel://pair?";

Error invalid(std::string reason) { return Error("invalid pairing link", Error(std::move(reason))); }

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) noexcept { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// The characters `percent_encode` copies unchanged.
bool is_unreserved(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == ':';
}

int upper_hex_value(char c) noexcept {
  if (is_digit(c)) return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decimal number without sign or leading zeros, at most `max`.
bool parse_decimal(std::string_view text, std::uint32_t max, std::uint32_t& value) noexcept {
  // Five digits at most keep v below 100000, so the arithmetic cannot overflow before the
  // comparison with max. "0" is accepted, "07" is not.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
  std::uint32_t v = 0;
  for (const char c : text) {
    if (!is_digit(c)) return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > max) return false;
  value = v;
  return true;
}

bool is_ipv4(std::string_view text) noexcept {
  int parts = 0;
  for (;;) {
    const std::size_t dot = text.find('.');
    std::uint32_t octet = 0;
    if (!parse_decimal(text.substr(0, dot), 255, octet)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 4;
}

bool is_lower_hex_of_length(std::string_view text, std::size_t length) noexcept {
  if (text.size() != length) return false;
  for (const char c : text) {
    if (!is_lower_hex(c)) return false;
  }
  return true;
}

Result<std::string> decode_name(std::string_view text) {
  std::string name;
  name.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '%') {
      if (!is_unreserved(c)) return fail(invalid(fmt::format("name contains an unescaped '{}'", c)));
      name += c;
      continue;
    }
    // Both digits must lie inside text, so a '%' among the last two characters gives -1 and is
    // refused. "%20" gives 2 * 16 + 0 = 32, a space.
    const int high = i + 2 < text.size() ? upper_hex_value(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? upper_hex_value(text[i + 2]) : -1;
    if (high < 0 || low < 0) {
      return fail(invalid("name has a '%' not followed by two upper-case hex digits"));
    }
    const char decoded = static_cast<char>(high * 16 + low);
    // Refusing needless escapes leaves each name one encoded form: "%41" decodes to 'A' and is
    // refused.
    if (is_unreserved(decoded))
      return fail(invalid(fmt::format("name escapes '{}', which needs no escape", decoded)));
    name += decoded;
    i += 2;
  }
  // Checked on the whole name because a multi-byte character arrives as several escapes, each only
  // a fragment of it.
  if (!is_valid_utf8(name)) return fail(invalid("name is not valid UTF-8"));
  return name;
}

}  // namespace

Result<PairingOffer> parse_pairing_link(std::string_view link) {
  if (!link.starts_with(kPrefix)) return fail(invalid(fmt::format("it does not begin with \"{}\"", kPrefix)));
  std::string_view rest = link.substr(kPrefix.size());

  // The values in key order; none of them can hold '&' (the name escapes it).
  static constexpr std::array<std::string_view, 5> kKeys = {"h", "p", "f", "t", "n"};
  std::array<std::string_view, 5> values;
  for (std::size_t k = 0; k < kKeys.size(); ++k) {
    const std::size_t end = rest.find('&');
    const std::string_view pair = rest.substr(0, end);
    const std::size_t equals = pair.find('=');
    // The order of the keys is fixed: a swapped key, or one skipped in the middle, fails here.
    if (equals == std::string_view::npos || pair.substr(0, equals) != kKeys[k]) {
      return fail(invalid(fmt::format("expected the key \"{}\" in position {}", kKeys[k], k + 1)));
    }
    values[k] = pair.substr(equals + 1);
    if (end == std::string_view::npos) {
      if (k + 1 != kKeys.size()) {
        return fail(invalid(fmt::format("it ends before the key \"{}\"", kKeys[k + 1])));
      }
      rest = {};
    } else {
      if (k + 1 == kKeys.size()) return fail(invalid("it has more than the five keys h, p, f, t, n"));
      rest.remove_prefix(end + 1);
    }
  }

  PairingOffer offer;
  std::string_view addresses = values[0];
  while (!addresses.empty()) {
    const std::size_t comma = addresses.find(',');
    const std::string_view address = addresses.substr(0, comma);
    if (!is_ipv4(address)) {
      return fail(invalid(fmt::format("\"{}\" is not a dotted-decimal IPv4 address", address)));
    }
    offer.addresses.emplace_back(address);
    if (comma == std::string_view::npos) break;
    addresses.remove_prefix(comma + 1);
    if (addresses.empty()) return fail(invalid("the address list ends with ','"));
  }

  std::uint32_t port = 0;
  // parse_decimal allows 0 and caps at 65535, so zero is refused separately and the cast below
  // loses nothing.
  if (!parse_decimal(values[1], 65535, port) || port == 0) {
    return fail(invalid("port is not a number from 1 to 65535"));
  }
  offer.port = static_cast<std::uint16_t>(port);

  if (!is_lower_hex_of_length(values[2], 64))
    return fail(invalid("fingerprint is not 64 lower-case hex digits"));
  offer.fingerprint = values[2];
  if (!is_lower_hex_of_length(values[3], 32)) return fail(invalid("token is not 32 lower-case hex digits"));
  offer.token = values[3];

  auto name = decode_name(values[4]);
  if (!name) return fail(std::move(name).error());
  offer.host_name = std::move(*name);
  return offer;
}

}  // namespace corvel::core
