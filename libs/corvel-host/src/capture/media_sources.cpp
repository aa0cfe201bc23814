#include "corvel/host/capture/media_sources.hpp"

#include "corvel/host/capture/fitted_source.hpp"
#include "corvel/host/capture/test_pattern.hpp"

namespace corvel::host {

SourceFactory screen_sources(std::shared_ptr<MediaPlatform> media, EncoderEntry encoder, CaptureConfig config,
                             std::function<bool()> fit) {
  return [media = std::move(media), encoder = std::move(encoder), config, fit = std::move(fit)](
             std::optional<core::Viewport> viewport) -> core::Result<SessionMedia> {
    auto opened = media->open_session();
    if (!opened) return core::fail(std::move(opened).error());
    std::shared_ptr<MediaSession> session = std::move(*opened);
    auto poster = session->poster();
    auto source = FittedSource::create(config, fit ? fit() : true, viewport, std::move(session), encoder);
    if (!source) return core::fail(std::move(source).error());
    return SessionMedia(std::move(*source), std::move(poster));
  };
}

namespace {

// The test pattern, holding the media session its input goes to.
class PatternSource final : public VideoSource {
 public:
  PatternSource(std::unique_ptr<ScreenSource> pattern, std::shared_ptr<MediaSession> media)
      : pattern_(std::move(pattern)), media_(std::move(media)) {}
  std::pair<std::uint32_t, std::uint32_t> video_size() const override { return pattern_->video_size(); }
  core::Result<void> start(FrameSink sink) override { return pattern_->start(std::move(sink)); }
  void request_keyframe() override { pattern_->request_keyframe(); }
  void set_paused(bool paused) override { pattern_->set_paused(paused); }
  core::Result<void> set_viewport(const core::Viewport& viewport) override {
    return pattern_->set_viewport(viewport);
  }
  void stop() override { pattern_->stop(); }
  void set_failure_sink(FailureSink sink) override { pattern_->set_failure_sink(std::move(sink)); }

 private:
  std::unique_ptr<ScreenSource> pattern_;
  std::shared_ptr<MediaSession> media_;
};

}  // namespace

SourceFactory test_pattern_sources(std::shared_ptr<MediaPlatform> media, EncoderEntry encoder,
                                   CaptureConfig config, std::uint32_t width, std::uint32_t height) {
  return [media = std::move(media), encoder = std::move(encoder), config, width,
          height](std::optional<core::Viewport>) -> core::Result<SessionMedia> {
    auto opened = media->open_session();
    if (!opened) return core::fail(std::move(opened).error());
    std::shared_ptr<MediaSession> session = std::move(*opened);
    auto poster = session->poster();
    auto pattern = make_test_pattern_source(config, width, height, encoder.open);
    if (!pattern) return core::fail(std::move(pattern).error());
    return SessionMedia(std::make_unique<PatternSource>(std::move(*pattern), std::move(session)),
                        std::move(poster));
  };
}

}  // namespace corvel::host
