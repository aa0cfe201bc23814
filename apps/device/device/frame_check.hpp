// Checks that the video frames a device receives are what the host promises:
// header fields, sequence order, parameter sets on keyframes only, and a
// payload of 4-byte length-prefixed NAL units. Pure code: no I/O, no Asio.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "corvel/core/error.hpp"
#include "corvel/core/wire/protocol.hpp"

namespace corvel::device {

using core::Result;

// Splits an access unit into its NAL units (views into `payload`). Fails unless
// the payload is one or more units, each a 4-byte big-endian length and that
// many bytes (never 0), that together fill it exactly.
Result<std::vector<std::span<const std::uint8_t>>> split_access_unit(std::span<const std::uint8_t> payload);

// Follows the frames of one connection in the order the host sent them (the
// order of their streams) and judges each. Frames that were lost on the way
// leave gaps in the sequence, which is fine; going backwards is not, except
// that a keyframe with sequence 0 starts a new capture (after a refit).
class FrameChecker {
 public:
  // `width` and `height`: the size announced in `Welcome`.
  FrameChecker(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}

  // Nothing when `frame` is valid (the checker then moves on to it), else why
  // not (the checker's state is left as it was).
  Result<void> check(const core::VideoFrame& frame);

  // The current picture size: the `Welcome` size, or that of the last
  // keyframe that changed it.
  std::uint32_t width() const noexcept { return width_; }
  std::uint32_t height() const noexcept { return height_; }

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::optional<std::uint64_t> last_sequence_;  // of the last valid frame
  std::uint64_t last_timestamp_ = 0;
};

}  // namespace corvel::device
