#include "device/host_claims.hpp"

#include <algorithm>
#include <optional>

#include "corvel/core/net/ipv4.hpp"
#include "corvel/core/utf8.hpp"

namespace corvel::device {

namespace {

// "a.b.c.d" with each part 0-255 in at most three decimal digits and no
// leading zero (which some parsers read as octal); none for anything else.
std::optional<core::ipv4::Address> parse_dotted(std::string_view text) {
  core::ipv4::Address out{};
  for (std::size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text.front() == '0')) return std::nullopt;
    out[part] = static_cast<std::uint8_t>(value);
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::vector<std::string> servable_addresses(const std::vector<std::string>& listed, std::size_t limit) {
  std::vector<std::string> kept;
  for (const std::string& text : listed) {
    if (kept.size() >= limit) break;
    const auto address = parse_dotted(text);
    if (!address || !core::ipv4::is_local(*address)) continue;
    if (std::find(kept.begin(), kept.end(), text) == kept.end()) kept.push_back(text);
  }
  return kept;
}

core::Result<void> check_confirmation_code(std::string_view code) {
  const bool digits = code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) {
                        return c >= '0' && c <= '9';
                      });
  if (digits) return {};
  return core::fail(core::Error("the host sent a confirmation code that is not six digits: \"" +
                                core::printable_text(code, 16) + "\""));
}

}  // namespace corvel::device
