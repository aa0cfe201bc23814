#include "corvel/host/capture/fitted_source.hpp"

#include <algorithm>
#include <cmath>

#include "corvel/core/log.hpp"
#include "corvel/host/capture/screen_source.hpp"

namespace corvel::host {

namespace {

auto logger() { return core::log::get("capture"); }

}  // namespace

// Scales the longer side to kFittedLongSide and rounds both sides to multiples of 8, so a scaled
// length of 883 becomes 880 and 887.1 becomes 888. Zero sides count as 1, which makes a 0x0
// viewport a square.
std::pair<std::uint32_t, std::uint32_t> fitted_size(const core::Viewport& viewport) {
  const double scale = long_side_scale(viewport.width, viewport.height, kFittedLongSide);
  auto side = [scale](std::uint32_t s) {
    const double length = static_cast<double>(std::max<std::uint32_t>(s, 1));
    const auto fitted = static_cast<std::uint32_t>(std::round(length * scale / 8.0) * 8.0);
    // A very narrow viewport could round down to 0; the minimum prevents that at the cost of the
    // exact aspect ratio.
    return std::max(fitted, kFittedShortSideMin);
  };
  return {side(viewport.width), side(viewport.height)};
}

core::Result<std::unique_ptr<VideoSource>> FittedSource::open_screen(std::optional<std::uint32_t> display_id) {
  auto screen = ScreenSource::with_display(config_, display_id, *media_, encoder_);
  if (!screen) return core::fail(std::move(screen).error());
  return std::unique_ptr<VideoSource>(std::move(*screen));
}

core::Result<FittedSource::Capture> FittedSource::open_capture(
    bool fitting, std::optional<std::pair<std::uint32_t, std::uint32_t>> size) {
  if (size) {
    auto fitted = [&]() -> core::Result<Capture> {
      auto display = media_->start_fitted_display(size->first, size->second);
      if (!display) return core::fail(std::move(display).error());
      auto screen = open_screen((*display)->display_id());
      if (!screen) return core::fail(std::move(screen).error());  // drops the display first
      return Capture{std::move(*display), std::move(*screen), fitting, size};
    }();
    if (fitted) return std::move(*fitted);
    logger()->warn("capturing the main display, because the fitted display failed: {}", fitted.error());
    auto screen = open_screen(std::nullopt);
    if (!screen) return core::fail(std::move(screen).error());
    return Capture{nullptr, std::move(*screen), false, std::nullopt};
  }
  auto screen = open_screen(std::nullopt);
  if (!screen) return core::fail(std::move(screen).error());
  return Capture{nullptr, std::move(*screen), fitting, std::nullopt};
}

core::Result<std::unique_ptr<FittedSource>> FittedSource::create(const CaptureConfig& config, bool fitting,
                                                                 std::optional<core::Viewport> viewport,
                                                                 std::shared_ptr<MediaSession> media,
                                                                 EncoderEntry encoder) {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  if (fitting && viewport) size = fitted_size(*viewport);
  std::unique_ptr<FittedSource> source(new FittedSource(std::move(media), std::move(encoder), config));
  auto capture = source->open_capture(fitting, size);
  if (!capture) return core::fail(std::move(capture).error());
  source->display_ = std::move(capture->display);
  source->screen_ = std::move(capture->screen);
  source->fitted_size_ = capture->fitted_size;
  source->fitting_ = capture->fitting;
  return source;
}

FittedSource::FittedSource(std::shared_ptr<MediaSession> media, EncoderEntry encoder, const CaptureConfig& config)
    : media_(std::move(media)), encoder_(std::move(encoder)), config_(config), fitting_(false) {}

FittedSource::~FittedSource() { stop(); }

std::pair<std::uint32_t, std::uint32_t> FittedSource::video_size() const { return screen_->video_size(); }

core::Result<void> FittedSource::start(FrameSink sink) {
  // A copy is kept because set_viewport must start the replacement capture with the same sink.
  sink_ = sink;
  return screen_->start(std::move(sink));
}

void FittedSource::set_failure_sink(FailureSink sink) {
  failure_sink_ = sink;
  screen_->set_failure_sink(std::move(sink));
}

void FittedSource::request_keyframe() { screen_->request_keyframe(); }

void FittedSource::set_paused(bool paused) { screen_->set_paused(paused); }

void FittedSource::stop() {
  if (screen_) screen_->stop();
  display_.reset();
}

core::Result<void> FittedSource::set_viewport(const core::Viewport& viewport) {
  const auto size = fitted_size(viewport);
  if (!fitting_) return {};
  if (fitted_size_ == size) return {};
  screen_->stop();
  display_.reset();
  auto capture = open_capture(true, size);
  if (!capture) return core::fail(std::move(capture).error());
  if (!sink_) {
    capture->screen.reset();
    capture->display.reset();
    return core::fail(core::Error("source not started"));
  }
  capture->screen->set_failure_sink(failure_sink_);
  if (auto started = capture->screen->start(*sink_); !started) {
    capture->screen.reset();
    capture->display.reset();
    return started;
  }
  screen_ = std::move(capture->screen);
  display_ = std::move(capture->display);
  fitting_ = capture->fitting;
  fitted_size_ = capture->fitted_size;
  return {};
}

}  // namespace corvel::host
