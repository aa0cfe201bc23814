// The platform side of input injection: the few window-system operations that
// the injector needs, described with CoreGraphics' vocabulary and values so
// that a macOS implementation is a thin wrapper around `CGEventPost` and
// friends. Other platforms translate these records into their own events.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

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

// Modifier flag masks carried by keyboard and mouse events.
namespace event_flags {
inline constexpr std::uint64_t kShift = 0x20000;
inline constexpr std::uint64_t kControl = 0x40000;
inline constexpr std::uint64_t kOption = 0x80000;
inline constexpr std::uint64_t kCommand = 0x100000;
inline constexpr std::uint64_t kFn = 0x800000;
}  // namespace event_flags

enum class MouseEventType : std::uint32_t {
  LeftDown = 1,
  LeftUp = 2,
  RightDown = 3,
  RightUp = 4,
  Moved = 5,
  LeftDragged = 6,
  RightDragged = 7,
  OtherDown = 25,
  OtherUp = 26,
};

// The button number of a mouse event.
enum class PostedButton : std::uint32_t { Left = 0, Right = 1, Center = 2 };

// Auxiliary control buttons (media keys) carried by system-defined events.
enum class AuxKey : std::uint32_t {
  SoundUp = 0,
  SoundDown = 1,
  BrightnessUp = 2,
  BrightnessDown = 3,
  Mute = 7,
  Play = 16,
  Next = 17,
  Previous = 18,
};

// Which usage table a keyboard event's `usage` belongs to.
enum class UsagePage : std::uint16_t { Keyboard = 0x07, Consumer = 0x0C };

// A key-down or key-up for a macOS virtual key code. `page` and `usage` name
// the HID usage the code was derived from: the macOS poster ignores them,
// posters of other systems map from them.
struct KeyboardEvent {
  std::uint16_t key_code = 0;
  bool down = false;
  std::uint64_t flags = 0;
  bool autorepeat = false;  // the keyboard autorepeat field set to 1
  UsagePage page = UsagePage::Keyboard;
  std::uint16_t usage = 0;

  bool operator==(const KeyboardEvent&) const = default;
};

// A mouse event at `point`. The optional fields are set on the event only when
// present: the click state on button events, the deltas on moves and drags.
struct MouseEvent {
  MouseEventType type = MouseEventType::Moved;
  Point point;
  PostedButton button = PostedButton::Left;
  std::uint64_t flags = 0;
  std::optional<std::int64_t> click_state;
  std::optional<std::int64_t> delta_x;
  std::optional<std::int64_t> delta_y;

  bool operator==(const MouseEvent&) const = default;
};

// A scroll event in pixel units with two wheels; the third wheel is 0 and no
// flags are set. Positive `vertical` scrolls up, positive `horizontal` left.
struct ScrollEvent {
  std::int32_t vertical = 0;    // wheel 1
  std::int32_t horizontal = 0;  // wheel 2

  bool operator==(const ScrollEvent&) const = default;
};

// A system-defined window-server event (type 14) at (0, 0) with no flags, no
// timestamp and no window. Subtype 8 carries an auxiliary control button:
// `data1` is the `AuxKey` shifted left by 16, OR 0x0A00 on press and 0x0B00 on
// release.
struct SystemDefinedEvent {
  std::int16_t subtype = 8;
  std::int64_t data1 = 0;
  std::int64_t data2 = -1;

  bool operator==(const SystemDefinedEvent&) const = default;
};

// A handle standing for a fresh event source tied to the combined hardware
// state (`kCGEventSourceStateHIDSystemState`). Released after its event.
class EventSource {
 public:
  virtual ~EventSource() = default;
};

// The platform operations. Every method may be called from any thread, also
// concurrently. Posting methods create the event, set its fields, post it
// where hardware events enter the system and release it; an event that cannot
// be made or posted is dropped silently. No method blocks for long.
class EventPoster {
 public:
  virtual ~EventPoster() = default;

  // A fresh event source, or null when none can be made.
  virtual std::unique_ptr<EventSource> create_source() = 0;

  virtual void post_keyboard(EventSource& source, const KeyboardEvent& event) = 0;
  virtual void post_mouse(EventSource& source, const MouseEvent& event) = 0;
  virtual void post_scroll(EventSource& source, const ScrollEvent& event) = 0;
  virtual void post_system_defined(const SystemDefinedEvent& event) = 0;

  // The current pointer location, or none when it cannot be read.
  virtual std::optional<Point> pointer_location() = 0;

  // The main display's rectangle, read anew on every call. May be empty (a
  // width or height below 1) when the system reports no usable display.
  virtual Rect main_display_bounds() = 0;
};

}  // namespace corvel::host
