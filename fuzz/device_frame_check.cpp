// Feeds the device's frame checker with frame streams built from arbitrary
// bytes. Every frame it accepts must have a payload that splits into whole
// NAL units, and its Annex-B form must be exactly those units (after SPS and
// PPS on keyframes), each behind a 4-byte start code.
//
// Input: 4 bytes of Welcome size (two big-endian u16), then chunks of a
// big-endian u16 length and that many bytes of stream content.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>

#include "corvel/core/bytes.hpp"
#include "device/annex_b.hpp"
#include "device/frame_check.hpp"

using namespace corvel;

namespace {

void check_annex_b(const core::VideoFrame& frame) {
  auto units = device::split_access_unit(frame.data);
  if (!units) std::abort();
  std::size_t expected = 0;
  if (frame.header.keyframe) expected += 8 + frame.header.sps.size() + frame.header.pps.size();
  for (const auto& unit : *units) expected += 4 + unit.size();
  const auto annex_b = device::to_annex_b(frame);
  if (annex_b.size() != expected) std::abort();
  std::size_t offset = frame.header.keyframe ? 8 + frame.header.sps.size() + frame.header.pps.size() : 0;
  for (const auto& unit : *units) {
    if (annex_b[offset] != 0 || annex_b[offset + 1] != 0 || annex_b[offset + 2] != 0 ||
        annex_b[offset + 3] != 1) {
      std::abort();
    }
    for (std::size_t i = 0; i < unit.size(); ++i) {
      if (annex_b[offset + 4 + i] != unit[i]) std::abort();
    }
    offset += 4 + unit.size();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::span<const std::uint8_t> input(data, size);
  const std::uint32_t width = core::load_be16(input.first<2>());
  const std::uint32_t height = core::load_be16(input.subspan<2, 2>());
  device::FrameChecker checker(width, height);
  std::span<const std::uint8_t> rest = input.subspan(4);
  while (rest.size() >= 2) {
    const std::size_t length = std::min<std::size_t>(core::load_be16(rest.first<2>()), rest.size() - 2);
    const auto content = rest.subspan(2, length);
    rest = rest.subspan(2 + length);
    auto frame = core::decode_frame(content);
    if (!frame) continue;
    if (!checker.check(*frame)) continue;
    if (checker.width() != frame->header.width || checker.height() != frame->header.height) std::abort();
    check_annex_b(*frame);
  }
  return 0;
}
