// A moving test pattern in place of a screen, for machines without a display:
// a picture stream that paints a new picture every frame interval, and a
// source that encodes it like a screen capture.
#pragma once

#include <cstdint>
#include <memory>

#include "corvel/core/error.hpp"
#include "corvel/host/capture/capture.hpp"
#include "corvel/host/capture/encoder.hpp"
#include "corvel/host/capture/screen_source.hpp"

namespace corvel::host {

// Paints frame number `index` of the pattern: colour bars drifting sideways
// and a bright square travelling down the picture.
void paint_test_pattern(I420Picture& image, std::uint64_t index);

// A source that encodes the pattern with `encoders` at the size `config`
// allows for a `width` × `height` display.
core::Result<std::unique_ptr<ScreenSource>> make_test_pattern_source(const CaptureConfig& config,
                                                                     std::uint32_t width,
                                                                     std::uint32_t height,
                                                                     EncoderFactory encoders);

}  // namespace corvel::host
