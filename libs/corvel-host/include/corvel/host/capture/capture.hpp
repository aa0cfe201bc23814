// A capture as the encoding pipeline (`ScreenSource`) drives it: a stream of
// pictures of one display, started synchronously, delivering on its own
// thread. Backends that grab on demand build it from a raw `ScreenCapture`
// and the shared wrappers (screen_capture.hpp); one that is handed pictures
// by the system implements it directly. The grab schedule and the picture
// size rule live here too.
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
#include "corvel/host/capture/encoder.hpp"
#include "corvel/host/capture/picture.hpp"

namespace corvel::host {

// Called by a picture stream with each picture, on the stream's own thread.
using PictureHandler = std::function<void(std::unique_ptr<Picture>)>;

// Called at most once by a started stream, on its own thread, when the
// capture ended by itself (for example the window system went away).
using StreamFailure = std::function<void(core::Error)>;

// A started capture of one display, delivering pictures of the kind and size
// it was opened for.
class PictureStream {
 public:
  virtual ~PictureStream() = default;
  // Starts delivering pictures to `deliver` and reports a capture that ends
  // by itself to `failed` (either may be called from the stream's thread
  // from now on). Synchronous and bounded: when it returns the capture runs,
  // or it failed.
  virtual core::Result<void> start(PictureHandler deliver, StreamFailure failed) = 0;
  // Stops delivering; no picture is delivered and `failed` is not called
  // after it returns. Idempotent; destruction performs it.
  virtual void stop() = 0;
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

// What a capture stream is opened for.
struct StreamSettings {
  std::uint32_t width = 0;  // picture size, pixels
  std::uint32_t height = 0;
  std::uint32_t frame_rate = 0;  // at most this many pictures per second
  PictureKind kind = PictureKind::I420;  // what the encoder takes
};

// A display that may be captured, with its size in the platform's display
// units (points where the platform scales, pixels otherwise).
struct DisplayInfo {
  std::uint32_t id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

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
