#include "viewer/pasted_link.hpp"

#include "corvel/core/pairing/link.hpp"

namespace corvel::viewer {

core::Result<std::string> link_from_text(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return core::fail("nothing pasted");
  const std::string_view link = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  auto offer = core::parse_pairing_link(link);
  if (!offer) return core::fail(std::move(offer).error());
  return std::string(link);
}

}  // namespace corvel::viewer
