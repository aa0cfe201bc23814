#include "corvel/app/host_media.hpp"

#include <cstdint>
#include <utility>

#include "corvel/core/log.hpp"
#include "corvel/host/capture/encoder.hpp"
#include "corvel/host/capture/media_sources.hpp"
#include "corvel/host/input/injector.hpp"

namespace corvel::desktop {

namespace {

// The size of the test pattern's display.
constexpr std::uint32_t kPatternWidth = 1280;
constexpr std::uint32_t kPatternHeight = 720;

}  // namespace

core::Result<host::MediaChoice> choose_media(std::optional<std::string_view> requested) {
  auto choice = host::make_media_platform(requested);
  if (!choice) return choice;
  const auto log = core::log::get("app");
  log->info("media: {} ({})", choice->platform->name(), choice->reason);
  if (choice->platform->name() == "none") {
    log->warn("screens cannot be captured and input cannot be posted here; the test pattern still serves");
  }
  return choice;
}

core::Result<HostMedia> make_host_media(SourceKind kind, std::shared_ptr<host::MediaPlatform> media,
                                        std::function<bool()> fit) {
  const auto encoders = host::platform_encoders();
  auto encoder = host::choose_encoder(encoders);
  if (!encoder) return core::fail(std::move(encoder).error());
  // At most 1920 pixels on the long side, 60 frames per second, 16 Mbit/s, a
  // keyframe at least every 600 frames.
  const host::CaptureConfig config;
  HostMedia made;
  if (kind == SourceKind::TestPattern) {
    made.source_factory =
        host::test_pattern_sources(std::move(media), std::move(*encoder), config, kPatternWidth, kPatternHeight);
  } else {
    made.source_factory = host::screen_sources(std::move(media), std::move(*encoder), config, std::move(fit));
  }
  made.injector = host::make_input_injector();
  return made;
}

}  // namespace corvel::desktop
