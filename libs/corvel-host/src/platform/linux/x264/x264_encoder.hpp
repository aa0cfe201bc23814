// H.264 through libx264, tuned for latency: one frame in, its frame out.
#pragma once

#include <memory>

#include "corvel/core/error.hpp"
#include "corvel/host/capture/encoder.hpp"

namespace corvel::host::x264 {

// Tools on top of the ultrafast preset. ultrafast alone gives Constrained
// Baseline; CABAC and the 8×8 transform make the stream High profile.
struct X264Tuning {
  const char* preset = "ultrafast";
  bool high_tools = true;
};

// Encodes I420 pictures of exactly the size and colour in `params`.
core::Result<std::unique_ptr<Encoder>> open_x264_encoder(const EncoderParams& params,
                                                         const X264Tuning& tuning = {});

}  // namespace corvel::host::x264
