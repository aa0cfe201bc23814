// The video-source contract between a streaming session and whatever captures
// and encodes the picture: `VideoSource`, the frame callback `FrameSink`, the
// capture settings, and `FrameGate`, with which a session's callback drops
// frames while it waits for a keyframe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "corvel/core/error.hpp"
#include "corvel/core/wire/protocol.hpp"
#include "corvel/host/input/event_poster.hpp"

namespace corvel::host {

// Receives every encoded frame, on the source's encoder thread, one at a time
// and in sequence order. Shared: the source keeps a reference from `start`
// until it is destroyed. It must return quickly.
using FrameSink = std::shared_ptr<const std::function<void(core::VideoFrame)>>;

// Wraps a callable as a `FrameSink`.
template <class F>
FrameSink make_frame_sink(F&& f) {
  return std::make_shared<const std::function<void(core::VideoFrame)>>(std::forward<F>(f));
}

// Told once, on any thread (a capture stream's own, typically), that a
// started source failed by itself and delivers no more frames: the capture
// ended under it (the window system went away, say). It must return quickly
// and must not call back into the source.
using FailureSink = std::function<void(core::Error)>;

// The settings every source is built from.
struct CaptureConfig {
  std::uint32_t max_dimension = 1920;     // longest side of the encoded picture, pixels
  std::uint32_t frame_rate = 60;          // capture and encoder rate, frames per second
  std::uint32_t bit_rate = 16000000;      // average encoder bit rate, bits per second
  std::uint32_t keyframe_interval = 600;  // most frames between two keyframes the encoder chooses
};

// A source of encoded video. The order of the operations below is the order of
// the virtual slots and must stay so.
class VideoSource {
 public:
  // The (width, height) of the picture currently encoded. Never fails.
  virtual std::pair<std::uint32_t, std::uint32_t> video_size() const = 0;
  // Begins capture and encoding, delivering frames to `sink` (which replaces
  // any stored before). The first frame is a forced keyframe.
  virtual core::Result<void> start(FrameSink sink) = 0;
  // Asks for the next frame to be a keyframe; requests merge until one is made.
  virtual void request_keyframe() = 0;
  // Stops (true) or resumes (false) delivery without stopping capture.
  virtual void set_paused(bool paused) = 0;
  // Tells the source the device's viewport; a source may rebuild its capture.
  virtual core::Result<void> set_viewport(const core::Viewport& viewport) = 0;
  // Ends capture and encoding; no frame is delivered after it returns.
  // Idempotent; destruction performs it.
  virtual void stop() = 0;

  virtual ~VideoSource() = default;

  // Added after the slots above, which keep their order. Where to report a
  // failure of the running capture (see `FailureSink`); set before `start`.
  // A source that cannot fail by itself ignores it.
  virtual void set_failure_sink(FailureSink sink) { (void)sink; }
};

// What a session's media is: its new, configured but unstarted source, and
// where its input goes (none: the session's input is dropped). The source
// holds the media session it captures from; the two are released together.
struct SessionMedia {
  SessionMedia(std::unique_ptr<VideoSource> source_, std::shared_ptr<EventPoster> poster_ = nullptr)
      : source(std::move(source_)), poster(std::move(poster_)) {}

  std::unique_ptr<VideoSource> source;
  std::shared_ptr<EventPoster> poster;
};

// Makes the media of a session for the device's viewport (when known). A
// factory of plain sources serves too: their sessions post no input.
using SourceFactory = std::function<core::Result<SessionMedia>(std::optional<core::Viewport>)>;

// Shared between a session's frame callback and its frame sender: whether
// frames are being dropped until the next keyframe. Each decision is made
// under "gate lock".
class FrameGate {
 public:
  static constexpr const char* kLockName = "gate lock";

  // Decides one frame from the source. A keyframe opens the gate; a delta
  // frame is dropped while the gate waits. A frame that passes is handed to
  // `offer`, which queues it without waiting and says whether it was taken; a
  // refused frame closes the gate, calling `request_keyframe` if the gate was
  // open. Returns whether the frame was queued.
  bool admit(bool keyframe, const std::function<bool()>& offer,
             const std::function<void()>& request_keyframe);

  // A later stage gave up on a frame already queued: the gate waits for a
  // keyframe, calling `request_keyframe` if it was open.
  void mark_lost(const std::function<void()>& request_keyframe);

  bool waiting_for_keyframe() const;

 private:
  mutable std::mutex gate_lock_;
  bool waiting_for_keyframe_ = false;
};

}  // namespace corvel::host
