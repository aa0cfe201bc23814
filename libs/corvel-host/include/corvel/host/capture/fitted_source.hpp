// `FittedSource`: the video source of every session. It captures a display
// fitted to the device (made by a display helper) when fitting is on and the
// viewport is known, the main display otherwise, and falls back to the main
// display for good as soon as a fitted display fails.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "corvel/core/error.hpp"
#include "corvel/host/capture/display_helper.hpp"
#include "corvel/host/capture/source.hpp"

namespace corvel::host {

// The fitted size for a viewport: the longer side `kFittedLongSide`, the
// shorter one a multiple of 8, at least `kFittedShortSideMin`.
std::pair<std::uint32_t, std::uint32_t> fitted_size(const core::Viewport& viewport);

// A running fitted display, as `FittedSource` holds it; destroying it removes
// the display.
class DisplayHandle {
 public:
  virtual ~DisplayHandle() = default;
  virtual std::uint32_t display_id() const = 0;
};

// What `FittedSource` builds its captures from.
class CapturePlatform {
 public:
  virtual ~CapturePlatform() = default;
  // An unstarted capture of display `display_id`, or of the main display.
  virtual core::Result<std::unique_ptr<VideoSource>> open_screen(const CaptureConfig& config,
                                                                 std::optional<std::uint32_t> display_id) = 0;
  // A display of `width` × `height`, made ready for capture.
  virtual core::Result<std::unique_ptr<DisplayHandle>> start_display(std::uint32_t width,
                                                                     std::uint32_t height) = 0;
};

// This platform's screens and display helpers.
std::shared_ptr<CapturePlatform> make_capture_platform();

class FittedSource final : public VideoSource {
 public:
  static core::Result<std::unique_ptr<FittedSource>> create(const CaptureConfig& config, bool fitting,
                                                            std::optional<core::Viewport> viewport,
                                                            std::shared_ptr<CapturePlatform> platform);
  ~FittedSource() override;

  std::pair<std::uint32_t, std::uint32_t> video_size() const override;
  core::Result<void> start(FrameSink sink) override;
  void request_keyframe() override;
  void set_paused(bool paused) override;
  core::Result<void> set_viewport(const core::Viewport& viewport) override;
  void stop() override;
  // Passed on to each capture this source makes.
  void set_failure_sink(FailureSink sink) override;

  // Whether viewport changes may still build a fitted capture.
  bool fitting() const { return fitting_; }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> current_fitted_size() const { return fitted_size_; }
  bool has_display() const { return display_ != nullptr; }

 private:
  struct Capture {
    std::unique_ptr<DisplayHandle> display;
    std::unique_ptr<VideoSource> screen;
    bool fitting = false;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> fitted_size;
  };
  static core::Result<Capture> open_capture(CapturePlatform& platform, const CaptureConfig& config,
                                            bool fitting,
                                            std::optional<std::pair<std::uint32_t, std::uint32_t>> size);

  FittedSource(std::shared_ptr<CapturePlatform> platform, const CaptureConfig& config, Capture capture);

  // Destroyed in this order: the sink, the capture, its display.
  std::shared_ptr<CapturePlatform> platform_;
  std::unique_ptr<DisplayHandle> display_;
  std::unique_ptr<VideoSource> screen_;
  std::optional<FrameSink> sink_;
  FailureSink failure_sink_;
  CaptureConfig config_;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> fitted_size_;
  bool fitting_;
};

}  // namespace corvel::host
