/*
 * Rewrites frames as start-code-delimited H.264 units and leaves out those that could not be
 * decoded. AnnexBStream::add decides whether a frame is written and to_annex_b builds its bytes.
 */
#include "device/annex_b.hpp"

#include <array>
#include <span>

#include "corvel/core/wire/h264.hpp"

namespace corvel::device {
namespace {

constexpr std::array<std::uint8_t, 4> kStartCode = {0, 0, 0, 1};

void append_unit(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> unit) {
  out.insert(out.end(), kStartCode.begin(), kStartCode.end());
  out.insert(out.end(), unit.begin(), unit.end());
}

}  // namespace

std::vector<std::uint8_t> to_annex_b(const core::VideoFrame& frame) {
  std::vector<std::uint8_t> out;
  // The 8 is room for the two start codes before SPS and PPS.
  out.reserve(frame.data.size() + frame.header.sps.size() + frame.header.pps.size() + 8);
  if (frame.header.keyframe) {
    append_unit(out, frame.header.sps);
    append_unit(out, frame.header.pps);
  }
  // Walk the units directly rather than split them, so that a faulty payload
  // still yields its leading whole units.
  core::h264::NalWalker walker(frame.data);
  while (const auto unit = walker.next()) {
    if (unit->bytes.empty()) break;
    append_unit(out, unit->bytes);
  }
  return out;
}

std::vector<std::uint8_t> AnnexBStream::add(const core::VideoFrame& frame) {
  // Set before the test below, so the keyframe that restores sync is itself written.
  if (frame.header.keyframe) synced_ = true;
  if (!synced_) {
    ++skipped_;
    return {};
  }
  ++written_;
  return to_annex_b(frame);
}

}  // namespace corvel::device
