/*
 * Judges received frames in two layers. `split_access_unit` looks at the payload alone and needs
 * no history, while `FrameChecker::check` compares the header with the last accepted frame, then
 * checks the parameter sets and the payload. The checker's state moves only after every test has
 * passed, so a rejected frame does not affect how the next one is judged.
 */
#include "device/frame_check.hpp"

#include <fmt/format.h>

#include "corvel/core/wire/h264.hpp"

namespace corvel::device {

using core::Error;
using core::fail;
namespace h264 = core::h264;

Result<std::vector<std::span<const std::uint8_t>>> split_access_unit(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return fail(Error("the payload is empty"));
  std::vector<std::span<const std::uint8_t>> units;
  h264::NalWalker walker(payload);
  while (const auto unit = walker.next()) {
    // Each unit must have a first byte before its forbidden bit can be tested.
    if (unit->bytes.empty()) return fail(Error(fmt::format("empty NAL unit at offset {}", unit->offset)));
    if (h264::forbidden_bit(unit->bytes)) {
      return fail(Error(fmt::format("NAL unit at offset {} has its forbidden bit set", unit->offset)));
    }
    units.push_back(unit->bytes);
  }
  // The walk stops both at a clean end and at a fault, so the reason has to be asked for
  // afterwards.
  switch (walker.end()) {
    case h264::NalWalkEnd::StrayBytes:
      return fail(Error(fmt::format("{} stray bytes after the last NAL unit at offset {}", walker.remaining(),
                                    walker.offset())));
    case h264::NalWalkEnd::Overrun: {
      // The walker stands at the faulty unit's length field, so that field is taken off. With 7
      // bytes remaining, 4 hold the length and 3 are left for the unit.
      const std::size_t left = walker.remaining() - h264::kLengthSize;
      return fail(Error(fmt::format("NAL unit at offset {} announces {} bytes but only {} remain",
                                    walker.offset(), walker.announced(), left)));
    }
    case h264::NalWalkEnd::Complete:
    case h264::NalWalkEnd::Walking:
      break;
  }
  return units;
}

namespace {

// Emptiness comes first, so the bit and type tests have a byte to read. `name` only serves the
// error text.
Result<void> check_parameter_set(std::span<const std::uint8_t> set, std::uint8_t type, const char* name) {
  if (set.empty()) return fail(Error(fmt::format("keyframe without {}", name)));
  if (h264::forbidden_bit(set)) return fail(Error(fmt::format("{} has its forbidden bit set", name)));
  if (h264::nal_type(set) != type) {
    return fail(Error(fmt::format("{} has NAL type {}, not {}", name, h264::nal_type(set), type)));
  }
  return {};
}

}  // namespace

Result<void> FrameChecker::check(const core::VideoFrame& frame) {
  const core::FrameHeader& h = frame.header;
  if (h.width == 0 || h.height == 0) return fail(Error(fmt::format("frame size {}x{}", h.width, h.height)));
  // Only a keyframe may change the size. Before the first one, the size given to the constructor
  // is the reference.
  if (!h.keyframe && (h.width != width_ || h.height != height_)) {
    return fail(
        Error(fmt::format("non-keyframe of {}x{} in a {}x{} stream", h.width, h.height, width_, height_)));
  }

  // A restart skips both order tests, since its sequence and timestamp need not continue the old
  // ones.
  const bool new_capture = h.keyframe && h.sequence == 0;
  if (last_sequence_ && !new_capture) {
    // After sequence 41, 44 passes as a gap, but 41 again or 40 fails. Timestamps are looser: an
    // equal one passes.
    if (h.sequence <= *last_sequence_) {
      return fail(Error(fmt::format("sequence {} after {}", h.sequence, *last_sequence_)));
    }
    if (h.timestamp_us < last_timestamp_) {
      return fail(Error(fmt::format("timestamp {} us after {} us", h.timestamp_us, last_timestamp_)));
    }
  }

  if (h.keyframe) {
    if (auto r = check_parameter_set(h.sps, h264::kNalSps, "SPS"); !r) return r;
    if (auto r = check_parameter_set(h.pps, h264::kNalPps, "PPS"); !r) return r;
  } else if (!h.sps.empty() || !h.pps.empty()) {
    return fail(Error("non-keyframe carries parameter sets"));
  }

  auto units = split_access_unit(frame.data);
  if (!units) return fail(std::move(units).error().context("malformed access unit"));
  if (h.keyframe) {
    // Runs after the split, so the search for an IDR slice works on a payload already known to be
    // well formed.
    if (!h264::contains_idr(frame.data)) return fail(Error("keyframe without an IDR slice"));
  }

  // The single place where state changes; an early return above leaves all four fields as they
  // were.
  width_ = h.width;
  height_ = h.height;
  last_sequence_ = h.sequence;
  last_timestamp_ = h.timestamp_us;
  return {};
}

}  // namespace corvel::device
