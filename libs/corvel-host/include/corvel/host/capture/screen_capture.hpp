// Raw screen capture and the wrappers every backend that grabs on demand
// shares. A backend implements `ScreenCapture` (wait for a change, grab the
// screen as it is now); `make_capture_loop` turns one into a `PictureStream`
// on a thread "corvel-capture" of its own, composed of:
//   - damage skipping: a grab only after the capture reported a change;
//   - pacing: `GrabPacer`, at most the frame rate on average;
//   - cursor composing: the pointer drawn into the picture when the capture
//     gives it apart from the pixels (`compose_cursor`);
//   - conversion into the encoder's kind and size (`PictureConverter`).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "corvel/core/error.hpp"
#include "corvel/host/capture/capture.hpp"
#include "corvel/host/capture/picture.hpp"

namespace corvel::host {

// The pointer's picture, for captures that do not draw it themselves:
// premultiplied ARGB (alpha in the top byte), its top-left corner at (`x`,
// `y`) in the captured picture's pixels.
struct CursorImage {
  int x = 0;
  int y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> argb;
};

// One grab: the picture (its pixels may be the capture's own, see
// `Picture::borrowed`) and the pointer where it comes apart.
struct Grab {
  std::unique_ptr<Picture> picture;
  std::optional<CursorImage> cursor;
};

// A backend's capture of one display. `start`, `wait_for_change` and `grab`
// are called on the capture loop's thread only; `interrupt` from any thread.
class ScreenCapture {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~ScreenCapture() = default;
  // Connects to the display and prepares the grabs; bounded. Errors name
  // what is missing ("screen capture unavailable: …").
  virtual core::Result<void> start() = 0;
  // Waits until the screen (or the pointer) may have changed since the last
  // grab, `deadline` passes or `interrupt` is called; true when something
  // changed. An error means the capture ended by itself (its display went
  // away): the loop then reports it and ends.
  virtual core::Result<bool> wait_for_change(Clock::time_point deadline) = 0;
  // Wakes a `wait_for_change` under way, or the next one.
  virtual void interrupt() = 0;
  // Takes the screen as it is now. Nothing when there is nothing to take yet
  // (a grab that must be retried, a screen changing size); an error ends the
  // capture like one of `wait_for_change`.
  virtual core::Result<std::optional<Grab>> grab() = 0;
};

// Draws `cursor` (premultiplied ARGB) over a packed 32-bit picture of
// `width` × `height` in B, G, R order (`swap_red_blue` for R, G, B order).
void compose_cursor(const CursorImage& cursor, const Plane& pixels, std::uint32_t width, std::uint32_t height,
                    bool swap_red_blue = false);

// Turns grabbed pictures into pictures of one kind and size for the encoder:
// packed RGB converted (and scaled) to I420 with BT.601 in limited range,
// into pictures from a pool of its own; a picture of the right kind and size
// passed on as it is, or copied when its pixels are borrowed. Used on one
// thread at a time.
class PictureConverter {
 public:
  PictureConverter(PictureKind kind, std::uint32_t width, std::uint32_t height, std::size_t pool_capacity);
  // Fails with "cannot convert <kind> pictures to <kind>" for a pair it does
  // not handle.
  core::Result<std::unique_ptr<Picture>> convert(std::unique_ptr<Picture> picture);

 private:
  PictureKind kind_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::shared_ptr<PicturePool> pool_;
  std::vector<std::uint8_t> scaled_;
};

// How long a capture loop's wait lasts at most on a still screen: captures
// that cannot see every change (a pointer moved by a warp) look again then.
inline constexpr auto kStillScreenWait = std::chrono::milliseconds(500);

// The picture stream over `capture`: grabs after changes, at most
// `settings.frame_rate` a second on average, composes the cursor, converts
// to `settings.kind` at `settings.width` × `settings.height`.
std::unique_ptr<PictureStream> make_capture_loop(std::unique_ptr<ScreenCapture> capture,
                                                 const StreamSettings& settings);

}  // namespace corvel::host
