// A moving test pattern in place of a screen, for machines without a display:
// a capture backend with one display whose stream paints a new picture every
// frame interval, and a source that encodes it like a screen capture.
#pragma once

#include <cstdint>
#include <memory>

#include "corvel/core/error.hpp"
#include "corvel/host/capture/capture.hpp"
#include "corvel/host/capture/screen_source.hpp"

namespace corvel::host {

class TestPatternBackend final : public CaptureBackend {
 public:
  static constexpr std::uint32_t kDisplayId = 1;

  // A display of `width` × `height` pixels.
  TestPatternBackend(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}

  std::uint32_t pixel_scale() const override { return 1; }
  core::Result<std::vector<DisplayInfo>> shareable_displays() override;
  std::uint32_t main_display_id() override { return kDisplayId; }
  core::Result<std::unique_ptr<CaptureStream>> open_stream(const DisplayInfo& display,
                                                           const StreamSettings& settings,
                                                           ImageHandler deliver) override;

 private:
  std::uint32_t width_;
  std::uint32_t height_;
};

// Paints frame number `index` of the pattern: colour bars drifting sideways
// and a bright square travelling down the picture.
void paint_test_pattern(I420Image& image, std::uint64_t index);

// A source that encodes the pattern with `encoders` at the size `config`
// allows for a `width` × `height` display.
core::Result<std::unique_ptr<ScreenSource>> make_test_pattern_source(const CaptureConfig& config,
                                                                     std::uint32_t width,
                                                                     std::uint32_t height,
                                                                     EncoderFactory encoders);

}  // namespace corvel::host
