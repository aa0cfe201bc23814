#include "corvel/host/capture/fitted_source.hpp"

#include <algorithm>
#include <cmath>

#include "corvel/core/log.hpp"
#include "corvel/host/platform/platform.hpp"
#include "corvel/host/capture/screen_source.hpp"

namespace corvel::host {

namespace {

auto logger() { return core::log::get("capture"); }

class HelperDisplay final : public DisplayHandle {
 public:
  explicit HelperDisplay(std::unique_ptr<FittedDisplay> display) : display_(std::move(display)) {}
  std::uint32_t display_id() const override { return display_->display_id(); }

 private:
  std::unique_ptr<FittedDisplay> display_;
};

class SystemCapturePlatform final : public CapturePlatform {
 public:
  core::Result<std::unique_ptr<VideoSource>> open_screen(const CaptureConfig& config,
                                                         std::optional<std::uint32_t> display_id) override {
    auto screen = ScreenSource::with_display(config, display_id, capture_, encoders_);
    if (!screen) return core::fail(std::move(screen).error());
    return std::unique_ptr<VideoSource>(std::move(*screen));
  }

  core::Result<std::unique_ptr<DisplayHandle>> start_display(std::uint32_t width,
                                                             std::uint32_t height) override {
    auto display = FittedDisplay::start(displays_, width, height);
    if (!display) return core::fail(std::move(display).error());
    return std::unique_ptr<DisplayHandle>(std::make_unique<HelperDisplay>(std::move(*display)));
  }

 private:
  std::shared_ptr<CaptureBackend> capture_ = make_capture_backend();
  EncoderFactory encoders_ = h264_encoder_factory();
  std::shared_ptr<DisplayPlatform> displays_ = make_display_platform();
};

}  // namespace

std::shared_ptr<CapturePlatform> make_capture_platform() { return std::make_shared<SystemCapturePlatform>(); }

std::pair<std::uint32_t, std::uint32_t> fitted_size(const core::Viewport& viewport) {
  const double scale = long_side_scale(viewport.width, viewport.height, kFittedLongSide);
  auto side = [scale](std::uint32_t s) {
    const double length = static_cast<double>(std::max<std::uint32_t>(s, 1));
    const auto fitted = static_cast<std::uint32_t>(std::round(length * scale / 8.0) * 8.0);
    return std::max(fitted, kFittedShortSideMin);
  };
  return {side(viewport.width), side(viewport.height)};
}

core::Result<FittedSource::Capture> FittedSource::open_capture(
    CapturePlatform& platform, const CaptureConfig& config, bool fitting,
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size) {
  if (size) {
    auto fitted = [&]() -> core::Result<Capture> {
      auto display = platform.start_display(size->first, size->second);
      if (!display) return core::fail(std::move(display).error());
      auto screen = platform.open_screen(config, (*display)->display_id());
      if (!screen) return core::fail(std::move(screen).error());  // drops the display first
      return Capture{std::move(*display), std::move(*screen), fitting, size};
    }();
    if (fitted) return std::move(*fitted);
    logger()->warn("capturing the main display, because the fitted display failed: {}", fitted.error());
    auto screen = platform.open_screen(config, std::nullopt);
    if (!screen) return core::fail(std::move(screen).error());
    return Capture{nullptr, std::move(*screen), false, std::nullopt};
  }
  auto screen = platform.open_screen(config, std::nullopt);
  if (!screen) return core::fail(std::move(screen).error());
  return Capture{nullptr, std::move(*screen), fitting, std::nullopt};
}

core::Result<std::unique_ptr<FittedSource>> FittedSource::create(const CaptureConfig& config, bool fitting,
                                                                 std::optional<core::Viewport> viewport,
                                                                 std::shared_ptr<CapturePlatform> platform) {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  if (fitting && viewport) size = fitted_size(*viewport);
  auto capture = open_capture(*platform, config, fitting, size);
  if (!capture) return core::fail(std::move(capture).error());
  return std::unique_ptr<FittedSource>(new FittedSource(std::move(platform), config, std::move(*capture)));
}

FittedSource::FittedSource(std::shared_ptr<CapturePlatform> platform, const CaptureConfig& config,
                           Capture capture)
    : platform_(std::move(platform)),
      display_(std::move(capture.display)),
      screen_(std::move(capture.screen)),
      config_(config),
      fitted_size_(capture.fitted_size),
      fitting_(capture.fitting) {}

FittedSource::~FittedSource() { stop(); }

std::pair<std::uint32_t, std::uint32_t> FittedSource::video_size() const { return screen_->video_size(); }

core::Result<void> FittedSource::start(FrameSink sink) {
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
  screen_->stop();
  display_.reset();
}

core::Result<void> FittedSource::set_viewport(const core::Viewport& viewport) {
  const auto size = fitted_size(viewport);
  if (!fitting_) return {};
  if (fitted_size_ == size) return {};
  screen_->stop();
  display_.reset();
  auto capture = open_capture(*platform_, config_, true, size);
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
