// The platform side of screen capture and encoding, as small interfaces the
// portable pipeline (`ScreenSource`) drives: a capture backend that lists
// displays and opens capture streams, and an H.264 encoder. Each platform
// provides one implementation of each (see platform.hpp).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvel/core/error.hpp"
#include "corvel/host/capture/h264.hpp"

namespace corvel::host {

// A captured image, owned. Its content is known only to the platform's
// capture and encoder; releasing the wrapper releases the image.
class PixelBuffer {
 public:
  virtual ~PixelBuffer() = default;
  // When the capture took the image (monotonic clock).
  std::chrono::steady_clock::time_point captured_at = std::chrono::steady_clock::now();
};

class PicturePool;

// A planar 8-bit Y'CbCr 4:2:0 image (BT.601, limited range), even-sized.
// Produced by captures that convert in software and by the test pattern.
class I420Image final : public PixelBuffer {
 public:
  I420Image(std::uint32_t width, std::uint32_t height);
  I420Image(const I420Image&) = delete;
  I420Image& operator=(const I420Image&) = delete;
  // A picture taken from a pool gives its storage back to it, if the pool is still there.
  ~I420Image() override;

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint8_t* y() { return data_.data(); }
  std::uint8_t* u() { return y() + luma_size(); }
  std::uint8_t* v() { return u() + chroma_size(); }
  const std::uint8_t* y() const { return data_.data(); }
  const std::uint8_t* u() const { return y() + luma_size(); }
  const std::uint8_t* v() const { return u() + chroma_size(); }
  int stride_y() const { return static_cast<int>(width_); }
  int stride_uv() const { return static_cast<int>(width_ / 2); }

 private:
  friend class PicturePool;
  I420Image(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> storage,
            std::weak_ptr<PicturePool> pool);

  std::size_t luma_size() const { return std::size_t{width_} * height_; }
  std::size_t chroma_size() const { return luma_size() / 4; }

  std::uint32_t width_;
  std::uint32_t height_;
  std::vector<std::uint8_t> data_;
  std::weak_ptr<PicturePool> pool_;
};

// Recycles the storage of I420 pictures of one size, so that a capture does
// not allocate a fresh picture (3 MB at 1080p: a mapping, its page faults and
// its zeroing) for every frame. A picture taken from the pool gives its
// storage back when it is released, on whichever thread releases it: the
// capture's slot when a newer picture replaces it, the encoder when it lets go
// of the one it holds. The pool keeps at most `capacity` spare pictures and
// frees the rest; pictures may outlive it. Safe from any thread: the "pool
// lock" is held only to move a buffer in or out, and never with another lock.
class PicturePool : public std::enable_shared_from_this<PicturePool> {
 public:
  static std::shared_ptr<PicturePool> create(std::uint32_t width, std::uint32_t height, std::size_t capacity);
  PicturePool(const PicturePool&) = delete;
  PicturePool& operator=(const PicturePool&) = delete;

  // A picture of the pool's size: a spare one (its content whatever it held
  // last) or, when none is spare, a new one.
  std::unique_ptr<I420Image> take();
  // How many pictures wait to be taken again.
  std::size_t spare() const;

 private:
  friend class I420Image;
  PicturePool(std::uint32_t width, std::uint32_t height, std::size_t capacity);
  void give_back(std::vector<std::uint8_t> storage);

  const std::uint32_t width_;
  const std::uint32_t height_;
  const std::size_t capacity_;
  mutable std::mutex lock_;
  std::vector<std::vector<std::uint8_t>> spare_;
};

// A display that may be captured, with its size in the platform's display
// units (points where the platform scales, pixels otherwise).
struct DisplayInfo {
  std::uint32_t id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Called by a capture stream with each complete captured image, on the
// stream's own thread.
using ImageHandler = std::function<void(std::unique_ptr<PixelBuffer>)>;

// Reports the end of an asynchronous capture operation: nothing on success,
// otherwise the platform's description of the error. Called at most once;
// destroying it uncalled counts as the operation going away.
using Completion = std::function<void(std::optional<std::string> error)>;

// Called at most once by a started capture stream, on its own thread, when
// the capture ended by itself (for example the window system went away).
using StreamFailure = std::function<void(core::Error)>;

// A configured capture of one display.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Starts delivering images; reports through `done`.
  virtual void start_capture(Completion done) = 0;
  // Stops delivering images; no image is delivered after `done` is called.
  virtual void stop_capture(Completion done) = 0;
  // Where to report that the capture ended by itself; set before
  // `start_capture`, never called after `stop_capture` is done. A stream that
  // cannot end by itself ignores it.
  virtual void on_failure(StreamFailure failed) { (void)failed; }
};

// When a capture that grabs on screen changes may grab next: at most one
// grab per `interval` on average, but a grab may come up to 7/8 of an
// interval early when the ones before it came late. A screen that changes at
// the frame rate, out of step with the capture, is then grabbed within an
// eighth of an interval of its change instead of drifting to a whole
// interval behind (a rule of "never sooner than one interval after the last
// grab" adds every late wake-up to all the grabs after it). Over any stretch
// of time T at most T / interval + 2 grabs are allowed. Plain arithmetic on
// the caller's clock readings.
class GrabPacer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit GrabPacer(Clock::duration interval) : interval_(interval), tolerance_(interval * 7 / 8) {}

  // The earliest time a grab may be made; `Clock::time_point::min()` before
  // the first grab.
  Clock::time_point earliest() const { return due_ == Clock::time_point::min() ? due_ : due_ - tolerance_; }

  // Whether a grab may be made at `now`.
  bool may_grab(Clock::time_point now) const { return now >= earliest(); }

  // Records a grab made at `now`.
  void grabbed(Clock::time_point now) {
    due_ = (due_ == Clock::time_point::min() ? now : std::max(due_, now)) + interval_;
  }

 private:
  Clock::duration interval_;
  Clock::duration tolerance_;
  Clock::time_point due_ = Clock::time_point::min();  // where an evenly paced next grab falls
};

// Frame-rate and size settings of a capture stream.
struct StreamSettings {
  std::uint32_t width = 0;  // picture size, pixels
  std::uint32_t height = 0;
  std::uint32_t frame_rate = 0;  // at most this many images per second
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  // How many pixels one display unit covers: 2 where displays report points
  // on a Retina scale, 1 where they report pixels.
  virtual std::uint32_t pixel_scale() const = 0;
  // The displays that may be captured. Errors: "timed out listing displays",
  // "screen capture unavailable: " + reason.
  virtual core::Result<std::vector<DisplayInfo>> shareable_displays() = 0;
  // The ID of the main display.
  virtual std::uint32_t main_display_id() = 0;
  // Builds an unstarted stream of `display` delivering to `deliver`.
  virtual core::Result<std::unique_ptr<CaptureStream>> open_stream(const DisplayInfo& display,
                                                                   const StreamSettings& settings,
                                                                   ImageHandler deliver) = 0;
};

// What an encoder is built for.
struct EncoderParams {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_rate = 0;
  std::uint32_t bit_rate = 0;
  std::uint32_t keyframe_interval = 0;
};

// A low-latency H.264 encoder: one frame in flight, no reordering, output in
// the length-prefixed form of h264.hpp with the parameter sets raw.
class Encoder {
 public:
  virtual ~Encoder() = default;
  // Encodes one image; nothing when the encoder produced no output for it.
  virtual core::Result<std::optional<EncodedSample>> encode(const PixelBuffer& image,
                                                            std::uint64_t timestamp_us,
                                                            bool force_keyframe) = 0;
};

using EncoderFactory = std::function<core::Result<std::unique_ptr<Encoder>>(const EncoderParams&)>;

// The factor that brings the longer of `width` and `height` to `long_side`;
// a side of 0 counts as 1. The one sizing rule of both the capped picture
// size and the fitted display size.
double long_side_scale(std::uint32_t width, std::uint32_t height, std::uint32_t long_side);

// The picture size for a display of `width` × `height` display units: scaled
// to pixels by `pixel_scale`, capped so the longer side is at most
// `max_dimension`, each side rounded to even and at least 2.
std::pair<std::uint32_t, std::uint32_t> picture_size(std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t pixel_scale, std::uint32_t max_dimension);

}  // namespace corvel::host
