// `ScreenSource`: captures one display, hands the newest picture through a
// one-picture slot to its encoder thread "corvel-encoder", and delivers each
// encoded frame to the sink. The platform parts sit behind the media
// session's `PictureStream` and the chosen `Encoder`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "corvel/core/error.hpp"
#include "corvel/host/capture/capture.hpp"
#include "corvel/host/capture/source.hpp"
#include "corvel/host/platform/media.hpp"

namespace corvel::host {

// The hand-off state of one capture, shared by the source, its stream's
// picture handler and its encoder thread.
struct FrameSlot {
  static constexpr const char* kLockName = "frame lock";

  std::mutex frame_lock;
  std::condition_variable frame_ready;
  std::unique_ptr<Picture> frame;  // newest picture the encoder has not taken
  std::atomic<bool> stopped{false};
  std::atomic<bool> paused{false};
  std::atomic<bool> keyframe_requested{false};
  // Set before the stream starts, then only read (on the stream's thread).
  FailureSink failure_sink;

  // Signals `frame_ready` once with the lock held, so the encoder thread
  // re-checks the flags.
  void wake_worker();
  // The capture's picture handler: keeps only the newest picture, and
  // nothing while paused.
  void did_output(std::unique_ptr<Picture> picture);
  // The stream's failure: logged and passed to `failure_sink`.
  void did_fail(core::Error error);
};

// Limits of the pipeline.
inline constexpr auto kWorkerWait = std::chrono::milliseconds(500);
inline constexpr auto kKeyframePoll = std::chrono::milliseconds(5);
inline constexpr auto kDisplayWait = std::chrono::seconds(5);
inline constexpr auto kDisplayPoll = std::chrono::milliseconds(100);

// Body of the encoder thread: takes pictures from `slot`, encodes them and
// calls `sink` with each frame until `stopped` is set.
void encode_loop(std::unique_ptr<Encoder> encoder, std::shared_ptr<FrameSlot> slot, FrameSink sink,
                 std::uint32_t width, std::uint32_t height);

class ScreenSource final : public VideoSource {
 public:
  // Builds an unstarted capture of display `display_id` of `media`
  // (waiting up to 5 seconds for it to become capturable), or of its main
  // display, encoded by `encoder`.
  static core::Result<std::unique_ptr<ScreenSource>> with_display(const CaptureConfig& config,
                                                                  std::optional<std::uint32_t> display_id,
                                                                  MediaSession& media, const EncoderEntry& encoder);
  // Builds an unstarted source over `stream`, which delivers pictures of
  // `width` × `height` of the encoder's kind.
  static std::unique_ptr<ScreenSource> over_stream(const CaptureConfig& config,
                                                   std::unique_ptr<PictureStream> stream, std::uint32_t width,
                                                   std::uint32_t height, EncoderFactory encoders);

  ScreenSource(const ScreenSource&) = delete;
  ScreenSource& operator=(const ScreenSource&) = delete;
  ~ScreenSource() override;

  std::pair<std::uint32_t, std::uint32_t> video_size() const override { return {width_, height_}; }
  core::Result<void> start(FrameSink sink) override;
  void request_keyframe() override;
  void set_paused(bool paused) override;
  // A plain screen capture keeps its display whatever the viewport.
  core::Result<void> set_viewport(const core::Viewport& viewport) override;
  void stop() override;
  void set_failure_sink(FailureSink sink) override;

 private:
  ScreenSource(const CaptureConfig& config, std::unique_ptr<PictureStream> stream, EncoderFactory encoders,
               std::uint32_t width, std::uint32_t height);

  CaptureConfig config_;
  std::shared_ptr<FrameSlot> slot_;
  std::unique_ptr<PictureStream> stream_;
  EncoderFactory encoders_;
  std::optional<std::thread> encoder_thread_;
  std::uint32_t width_;
  std::uint32_t height_;
};

}  // namespace corvel::host
