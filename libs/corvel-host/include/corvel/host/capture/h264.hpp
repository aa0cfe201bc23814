// What an encoder gives the capture pipeline: one access unit in the
// length-prefixed form of `VideoFrame` (walked with corvel/core/wire/h264.hpp)
// and the parameter sets raw beside it. Header-only and free of platform code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corvel/core/error.hpp"

namespace corvel::host {

// One encoded access unit with the stream's parameter sets (raw NAL units),
// which an encoder may leave empty beside a unit that is not a keyframe.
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
