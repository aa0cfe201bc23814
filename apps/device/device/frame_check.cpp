#include "device/frame_check.hpp"

#include <fmt/format.h>

namespace corvel::device {

using core::Error;
using core::fail;

Result<std::vector<std::span<const std::uint8_t>>> split_access_unit(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return fail(Error("the payload is empty"));
  std::vector<std::span<const std::uint8_t>> units;
  std::size_t offset = 0;
  while (offset < payload.size()) {
    const std::size_t remaining = payload.size() - offset;
    if (remaining < 4) {
      return fail(Error(fmt::format("{} stray bytes after the last NAL unit at offset {}", remaining, offset)));
    }
    const std::size_t length = (std::size_t{payload[offset]} << 24) | (std::size_t{payload[offset + 1]} << 16) |
                               (std::size_t{payload[offset + 2]} << 8) | std::size_t{payload[offset + 3]};
    if (length == 0) return fail(Error(fmt::format("empty NAL unit at offset {}", offset)));
    if (length > remaining - 4) {
      return fail(Error(fmt::format("NAL unit at offset {} announces {} bytes but only {} remain", offset, length,
                                    remaining - 4)));
    }
    const auto unit = payload.subspan(offset + 4, length);
    if ((unit[0] & 0x80) != 0) return fail(Error(fmt::format("NAL unit at offset {} has its forbidden bit set", offset)));
    units.push_back(unit);
    offset += 4 + length;
  }
  return units;
}

namespace {

Result<void> check_parameter_set(std::span<const std::uint8_t> set, std::uint8_t type, const char* name) {
  if (set.empty()) return fail(Error(fmt::format("keyframe without {}", name)));
  if ((set[0] & 0x80) != 0) return fail(Error(fmt::format("{} has its forbidden bit set", name)));
  if (nal_type(set) != type) return fail(Error(fmt::format("{} has NAL type {}, not {}", name, nal_type(set), type)));
  return {};
}

}  // namespace

Result<void> FrameChecker::check(const core::VideoFrame& frame) {
  const core::FrameHeader& h = frame.header;
  if (h.width == 0 || h.height == 0) return fail(Error(fmt::format("frame size {}x{}", h.width, h.height)));
  if (!h.keyframe && (h.width != width_ || h.height != height_)) {
    return fail(Error(fmt::format("non-keyframe of {}x{} in a {}x{} stream", h.width, h.height, width_, height_)));
  }

  const bool new_capture = h.keyframe && h.sequence == 0;
  if (last_sequence_ && !new_capture) {
    if (h.sequence <= *last_sequence_) {
      return fail(Error(fmt::format("sequence {} after {}", h.sequence, *last_sequence_)));
    }
    if (h.timestamp_us < last_timestamp_) {
      return fail(Error(fmt::format("timestamp {} us after {} us", h.timestamp_us, last_timestamp_)));
    }
  }

  if (h.keyframe) {
    if (auto r = check_parameter_set(h.sps, kNalSps, "SPS"); !r) return r;
    if (auto r = check_parameter_set(h.pps, kNalPps, "PPS"); !r) return r;
  } else if (!h.sps.empty() || !h.pps.empty()) {
    return fail(Error("non-keyframe carries parameter sets"));
  }

  auto units = split_access_unit(frame.data);
  if (!units) return fail(std::move(units).error().context("malformed access unit"));
  if (h.keyframe) {
    bool idr = false;
    for (const auto& unit : *units) idr = idr || nal_type(unit) == kNalIdr;
    if (!idr) return fail(Error("keyframe without an IDR slice"));
  }

  width_ = h.width;
  height_ = h.height;
  last_sequence_ = h.sequence;
  last_timestamp_ = h.timestamp_us;
  return {};
}

}  // namespace corvel::device
