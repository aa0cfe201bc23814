// Decodes arbitrary bytes as message bodies. Anything that decodes must
// re-encode, and the re-encoding must decode to the same value and encode to
// the same bytes again (the encoder's canonical form).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "corvel/core/wire/protocol.hpp"

using namespace corvel::core;

namespace {

// NaN payloads survive the round trip bit for bit but never compare equal.
bool has_nan(const ClientMessage& m) {
  const auto* input = m.get_if<ClientMessage::Input>();
  if (input == nullptr) return false;
  if (const auto* move = input->event.get_if<InputEvent::PointerMove>())
    return std::isnan(move->x) || std::isnan(move->y);
  if (const auto* scroll = input->event.get_if<InputEvent::Scroll>())
    return std::isnan(scroll->dx) || std::isnan(scroll->dy);
  return false;
}
bool has_nan(const HostMessage&) { return false; }

template <class M>
void check_round_trip(std::span<const std::uint8_t> body) {
  auto first = decode<M>(body);
  if (!first) return;
  auto encoded = encode(*first);
  if (!encoded) std::abort();                       // decoded texts are valid UTF-8
  if (encoded->size() > body.size()) std::abort();  // canonical form is never longer
  auto second = decode<M>(*encoded);
  if (!second) std::abort();
  if (!(*second == *first) && !has_nan(*first)) std::abort();
  auto again = encode(*second);
  if (!again || *again != *encoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> body(data, size);
  check_round_trip<ClientMessage>(body);
  check_round_trip<HostMessage>(body);
  return 0;
}
