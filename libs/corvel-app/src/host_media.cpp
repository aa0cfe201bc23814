#include "corvel/app/host_media.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "corvel/host/capture/fitted_source.hpp"
#include "corvel/host/capture/test_pattern.hpp"
#include "corvel/host/input/injector.hpp"
#include "corvel/host/platform/platform.hpp"

namespace corvel::desktop {

namespace {

// The size of the test pattern's display.
constexpr std::uint32_t kPatternWidth = 1280;
constexpr std::uint32_t kPatternHeight = 720;

}  // namespace

HostMedia make_host_media(SourceKind kind, std::function<bool()> fit) {
  // At most 1920 pixels on the long side, 60 frames per second, 16 Mbit/s, a
  // keyframe at least every 600 frames.
  const host::CaptureConfig config;
  HostMedia media;
  if (kind == SourceKind::TestPattern) {
    media.source_factory =
        [config, encoders = host::h264_encoder_factory()](
            std::optional<core::Viewport>) -> core::Result<std::unique_ptr<host::VideoSource>> {
      auto source = host::make_test_pattern_source(config, kPatternWidth, kPatternHeight, encoders);
      if (!source) return core::fail(std::move(source).error());
      return std::unique_ptr<host::VideoSource>(std::move(*source));
    };
  } else {
    media.source_factory =
        [config, fit = std::move(fit), platform = host::make_capture_platform()](
            std::optional<core::Viewport> viewport) -> core::Result<std::unique_ptr<host::VideoSource>> {
      auto source = host::FittedSource::create(config, fit ? fit() : true, viewport, platform);
      if (!source) return core::fail(std::move(source).error());
      return std::unique_ptr<host::VideoSource>(std::move(*source));
    };
  }
  media.injector = host::make_input_injector();
  return media;
}

}  // namespace corvel::desktop
