// The H.264 payload as it travels inside a `VideoFrame`: NAL units each
// preceded by a 4-byte big-endian length, parameter sets carried raw beside
// it. Header-only and free of platform code, so fuzz targets can use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "corvel/core/error.hpp"

namespace corvel::host {

inline constexpr std::uint8_t kNalTypeIdr = 5;

// Whether a length-prefixed access unit holds an IDR picture. The walk stops
// at the first length that runs past the end, so an IDR counts only when it
// and every unit before it fit; zero-length units are stepped over.
inline bool contains_idr(std::span<const std::uint8_t> payload) {
  if (payload.size() <= 4) return false;
  std::size_t offset = 0;
  std::size_t remaining = payload.size();
  while (remaining > 4) {
    const auto* p = payload.data() + offset;
    const std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                               (std::size_t{p[2]} << 8) | std::size_t{p[3]};
    if (length > remaining - 4) return false;
    remaining -= length + 4;
    if (length != 0 && (p[4] & 0x1f) == kNalTypeIdr) return true;
    offset += length + 4;
  }
  return false;
}

// One encoded access unit with the stream's parameter sets (raw NAL units).
struct EncodedSample {
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> sps;
  std::vector<std::uint8_t> pps;
};

// The error of a failing encoder step: "<step> failed with status <status>".
inline core::Error status_error(const std::string& step, long status) {
  return core::Error(step + " failed with status " + std::to_string(status));
}

}  // namespace corvel::host
