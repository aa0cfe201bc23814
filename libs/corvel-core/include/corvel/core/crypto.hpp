// The two cryptographic primitives the protocol core builds on: the system's
// random source and SHA-256.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace corvel::core::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Fills `out` from the operating system's random source (getentropy, at most
// 256 bytes a request). A failing source is fatal ("OS random generator
// unavailable"): there is no weaker fallback.
void random_bytes(std::span<std::uint8_t> out);

Sha256Digest sha256(std::span<const std::uint8_t> data);
inline Sha256Digest sha256(std::string_view data) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace corvel::core::crypto
