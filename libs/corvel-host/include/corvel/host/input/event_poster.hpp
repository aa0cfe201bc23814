// The platform side of input injection: the few window-system operations that
// the injector needs, described in the device's own terms (HID usages, pointer
// buttons, points and pixels). Each platform's poster owns the translation into
// its window system's events and key codes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

// The wire's pointer button, declared rather than included: the wire header's
// names clash with Xlib's macros, and platform files include this header after
// Xlib. Its enumerators come from "corvel/core/wire/protocol.hpp".
namespace corvel::core {
enum class MouseButton : std::uint8_t;
}  // namespace corvel::core

namespace corvel::host {

// A location in global display coordinates: points, origin at the top-left of
// the main display, y growing downwards.
struct Point {
  double x = 0;
  double y = 0;

  bool operator==(const Point&) const = default;
};

// A display rectangle (origin and size, in points).
struct Rect {
  Point origin;
  double width = 0;
  double height = 0;

  bool operator==(const Rect&) const = default;
};

// The stand-in usage for the Fn (Globe) key, which has no HID keyboard usage.
inline constexpr std::uint16_t kFnUsage = 0xFFFF;

// A set of held modifier keys, empty as `Modifiers{}`; the left and right key
// of a pair count alike.
enum class Modifiers : std::uint8_t {
  Control = 1U << 0U,
  Shift = 1U << 1U,
  Alt = 1U << 2U,  // Option
  Gui = 1U << 3U,  // Command, Windows, Super
  Fn = 1U << 4U,
};

constexpr Modifiers operator|(Modifiers a, Modifiers b) {
  return static_cast<Modifiers>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr Modifiers& operator|=(Modifiers& a, Modifiers b) { return a = a | b; }
// Whether every modifier of `wanted` is in `set`.
constexpr bool contains(Modifiers set, Modifiers wanted) {
  const auto bits = static_cast<std::uint8_t>(wanted);
  return (static_cast<std::uint8_t>(set) & bits) == bits;
}

// Which usage table a key event's `usage` belongs to.
enum class UsagePage : std::uint16_t { Keyboard = 0x07, Consumer = 0x0C };

// A key press or release. Keyboard-page usages (and `kFnUsage`) are keys of the
// keyboard; consumer-page usages are media and system keys (volume,
// brightness, playback, search, …). `modifiers` are the modifier keys held
// when the event happens, the key itself included when it is one.
struct KeyEvent {
  UsagePage page = UsagePage::Keyboard;
  std::uint16_t usage = 0;
  bool down = false;
  Modifiers modifiers{};
  bool repeat = false;  // an automatic repeat of a held key: a press without a release before it

  bool operator==(const KeyEvent&) const = default;
};

// A set of pointer buttons.
struct Buttons {
  bool left = false;
  bool right = false;
  bool middle = false;

  bool operator==(const Buttons&) const = default;
};

// The pointer moved to `point` by the device's motion (`delta_x`, `delta_y`,
// rounded to whole points) while the buttons of `held` are down.
struct MoveEvent {
  Point point;
  std::int64_t delta_x = 0;
  std::int64_t delta_y = 0;
  Buttons held;
  Modifiers modifiers{};

  bool operator==(const MoveEvent&) const = default;
};

// A pointer button went down or up at `point`. `click_count` is the press's
// place in a sequence of quick presses (1 single, 2 double, …); a release
// carries the count of the latest press.
struct ButtonEvent {
  core::MouseButton button{};  // left
  bool down = false;
  Point point;
  std::int64_t click_count = 1;
  Modifiers modifiers{};

  bool operator==(const ButtonEvent&) const = default;
};

// Scrolling by whole pixels on two axes. Positive `vertical` scrolls up,
// positive `horizontal` left. Never both zero.
struct ScrollEvent {
  std::int32_t vertical = 0;
  std::int32_t horizontal = 0;

  bool operator==(const ScrollEvent&) const = default;
};

// Whatever a poster needs to post one event (on macOS an event source tied to
// the combined hardware state). Released after its event.
class EventSource {
 public:
  virtual ~EventSource() = default;
};

// The platform operations. Every method may be called from any thread, also
// concurrently. Posting methods turn the record into the window system's event
// and post it where hardware events enter the system; an event that cannot be
// made or posted, or that the window system has no key for, is dropped
// silently (logged at debug level). No method blocks for long.
class EventPoster {
 public:
  virtual ~EventPoster() = default;

  // What posting an event needs, or null when nothing can be posted now (no
  // source can be made, the connection to the window system is gone).
  virtual std::unique_ptr<EventSource> create_source() = 0;

  virtual void post_key(EventSource& source, const KeyEvent& event) = 0;
  virtual void post_move(EventSource& source, const MoveEvent& event) = 0;
  virtual void post_button(EventSource& source, const ButtonEvent& event) = 0;
  virtual void post_scroll(EventSource& source, const ScrollEvent& event) = 0;

  // The current pointer location, or none when it cannot be read.
  virtual std::optional<Point> pointer_location() = 0;

  // The main display's rectangle, read anew on every call. May be empty (a
  // width or height below 1) when the system reports no usable display.
  virtual Rect main_display_bounds() = 0;
};

}  // namespace corvel::host
