// `FittedSource`: the video source of every session. It captures a display
// fitted to the device (made by the media session) when fitting is on and
// the viewport is known, the main display otherwise, and falls back to the
// main display for good as soon as a fitted display fails.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "corvel/core/error.hpp"
#include "corvel/host/capture/encoder.hpp"
#include "corvel/host/capture/fitted_display.hpp"
#include "corvel/host/capture/source.hpp"
#include "corvel/host/platform/media.hpp"

namespace corvel::host {

class FittedSource final : public VideoSource {
 public:
  // Captures of `media`'s displays, encoded by `encoder`; the source holds
  // the media session for as long as it lives.
  static core::Result<std::unique_ptr<FittedSource>> create(const CaptureConfig& config, bool fitting,
                                                            std::optional<core::Viewport> viewport,
                                                            std::shared_ptr<MediaSession> media,
                                                            EncoderEntry encoder);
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
    std::unique_ptr<FittedDisplay> display;
    std::unique_ptr<VideoSource> screen;
    bool fitting = false;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> fitted_size;
  };
  core::Result<Capture> open_capture(bool fitting, std::optional<std::pair<std::uint32_t, std::uint32_t>> size);
  core::Result<std::unique_ptr<VideoSource>> open_screen(std::optional<std::uint32_t> display_id);

  FittedSource(std::shared_ptr<MediaSession> media, EncoderEntry encoder, const CaptureConfig& config);

  // Destroyed in this order: the sink, the capture, its display, the media session.
  std::shared_ptr<MediaSession> media_;
  EncoderEntry encoder_;
  std::unique_ptr<FittedDisplay> display_;
  std::unique_ptr<VideoSource> screen_;
  std::optional<FrameSink> sink_;
  FailureSink failure_sink_;
  CaptureConfig config_;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> fitted_size_;
  bool fitting_;
};

}  // namespace corvel::host
