// The viewer's input, from SDL's vocabulary to the wire's: keys as HID
// keyboard usages or consumer usages, buttons, scrolling in pixels, and the
// pointer rule that makes the host's pointer follow the local one over the
// picture. Plain logic over plain values: SDL's numbers come in, wire events
// go out, and nothing here touches a window.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "corvel/core/wire/protocol.hpp"

namespace corvel::viewer {

// Where a key goes: a keyboard usage (page 0x07), a consumer usage (page 0x0C),
// or nowhere.
struct KeyTarget {
  enum class Page { None, Keyboard, Consumer };
  Page page = Page::None;
  std::uint16_t usage = 0;
  bool operator==(const KeyTarget&) const = default;
};

// The target of an SDL scancode. SDL's scancodes 4–231 are the keyboard
// usages themselves, except the volume keys (127–129), which go out as
// consumer usages as media keys do; SDL's media keys (258 and up) become
// their consumer usages; everything else has no target.
KeyTarget key_target(int scancode);

// SDL's button number (1 left, 2 middle, 3 right) as a wire button; none for
// the others.
std::optional<core::MouseButton> wire_button(int sdl_button);

// One SDL wheel step, in pixels on the wire. Matches the host's own wheel
// step, so one notch here is one notch there.
inline constexpr float kPixelsPerWheelStep = 50.0F;

// Turns SDL wheel amounts (steps, fractional when the device is precise)
// into whole-pixel `Scroll` events, carrying the fractions over. The wire's
// axes: positive `dy` scrolls up (like SDL), positive `dx` scrolls left
// (SDL's positive x is right).
class ScrollAccumulator {
 public:
  // `flipped`: SDL reported the wheel in its flipped direction.
  std::optional<core::InputEvent::Scroll> add(float steps_x, float steps_y, bool flipped = false);
  void reset() { remainder_x_ = remainder_y_ = 0; }

 private:
  float remainder_x_ = 0;
  float remainder_y_ = 0;
};

// A rectangle in window coordinates.
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

// Where a `picture_width` × `picture_height` picture goes in a window of that
// size: as large as fits with its aspect ratio kept, centred (bars on two
// sides). Empty when either size is empty.
Rect letterbox(int window_width, int window_height, int picture_width, int picture_height);

// Makes the host's pointer follow the local one: the viewer cannot see where
// the host's pointer is, but the host clamps moves at its screen's edges, so
// a move far up and left puts it at (0, 0) (the anchor); from then on the
// pointer's position is known, and each local motion over the picture sends
// the delta from there to the matching point of the remote screen. Motion
// outside the picture sends the pointer to the nearest edge point.
class PointerMapper {
 public:
  // The picture's place in the window and the remote screen's size (the
  // frames' size). A change re-anchors on the next motion.
  void set_geometry(Rect picture, int remote_width, int remote_height);

  // The local pointer entered the window: re-anchor, then go to the point.
  std::vector<core::InputEvent::PointerMove> enter(int x, int y);
  // The local pointer moved to (x, y) in window coordinates: what takes the
  // host's pointer to the matching point (none when it is already there).
  std::vector<core::InputEvent::PointerMove> motion(int x, int y);
  // Captured-pointer mode: a relative motion in window pixels, scaled to the
  // remote screen. The host's position is unknown afterwards, so the next
  // absolute motion re-anchors.
  std::optional<core::InputEvent::PointerMove> relative(int dx, int dy);
  // Forget the anchor (a new session, the host's pointer moved by others).
  void forget() { remote_.reset(); }

  // The remote point that window point (x, y) matches, clamped to the screen.
  std::optional<std::pair<int, int>> remote_point(int x, int y) const;

 private:
  Rect picture_;
  int remote_width_ = 0;
  int remote_height_ = 0;
  std::optional<std::pair<int, int>> remote_;  // where the host's pointer is, once anchored
};

}  // namespace corvel::viewer
