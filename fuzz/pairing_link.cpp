// Parses arbitrary text as a pairing link. The parser accepts only canonical
// links, so anything it accepts must be exactly what `to_uri` writes for the
// offer it returns.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvel/core/pairing/link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view link(reinterpret_cast<const char*>(data), size);
  auto offer = corvel::core::parse_pairing_link(link);
  if (!offer) {
    if (offer.error().display().rfind("invalid pairing link: ", 0) != 0) std::abort();
    return 0;
  }
  if (offer->to_uri() != link) std::abort();
  return 0;
}
