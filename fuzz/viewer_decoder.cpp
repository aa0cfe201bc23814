// The viewer's decoder takes whatever frames arrive: a run of frames cut from
// the input (keyframe flag, sequence step, parameter sets and payload) must
// never crash it, every outcome must be one of its three, and a picture, once
// there, must stay readable whatever follows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "viewer/decoder.hpp"

namespace {

// Takes `n` bytes off the front of `in` (fewer at its end).
std::span<const std::uint8_t> take(std::span<const std::uint8_t>& in, std::size_t n) {
  n = std::min(n, in.size());
  auto out = in.first(n);
  in = in.subspan(n);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  corvel::viewer::Decoder decoder;
  std::uint64_t sequence = 0;
  bool had_picture = false;
  for (int frames = 0; in.size() >= 4 && frames < 16; ++frames) {
    const std::uint8_t flags = in[0];
    const std::size_t sps_size = in[1] & 31;
    const std::size_t pps_size = 4 + (in[1] >> 5);
    const std::size_t payload_size = static_cast<std::size_t>(in[2]) << 8 | in[3];
    in = in.subspan(4);
    corvel::core::VideoFrame frame;
    frame.header.keyframe = (flags & 1) != 0;
    sequence = (flags & 2) != 0 ? 0 : sequence + ((flags >> 2) & 3);
    frame.header.sequence = sequence;
    if (frame.header.keyframe) {
      const auto sps = take(in, sps_size);
      frame.header.sps.assign(sps.begin(), sps.end());
      const auto pps = take(in, pps_size);
      frame.header.pps.assign(pps.begin(), pps.end());
    }
    const auto payload = take(in, payload_size);
    frame.data.assign(payload.begin(), payload.end());
    const auto outcome = decoder.decode(frame);
    using Kind = corvel::viewer::DecodeOutcome::Kind;
    if (outcome.kind != Kind::Picture && outcome.kind != Kind::Waiting && outcome.kind != Kind::Failed)
      std::abort();
    const auto picture = decoder.picture();
    if (outcome.kind == Kind::Picture && !picture) std::abort();
    if (had_picture && !picture) std::abort();
    if (picture) {
      had_picture = true;
      // Touch the corners of every plane: they must be readable.
      volatile std::uint8_t sink = 0;
      for (int p = 0; p < 3; ++p) {
        const int h = p == 0 ? picture->height : (picture->height + 1) / 2;
        const int w = p == 0 ? picture->width : (picture->width + 1) / 2;
        sink = sink + picture->planes[p][0];
        sink = sink + picture->planes[p][static_cast<std::size_t>((h - 1) * picture->strides[p] + w - 1)];
      }
    }
  }
  return 0;
}
