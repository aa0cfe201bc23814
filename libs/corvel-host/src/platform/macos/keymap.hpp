// The macOS poster's tables: how the injector's records become CoreGraphics
// events. Plain data and functions without Apple headers, so that they are
// built and tested on every system; the macOS poster only copies these fields
// into `CGEvent`s (keyboard and mouse events from a source tied to the combined
// hardware state, system-defined events through `NSEvent`). Scroll events need
// no table: wheel 1 is `ScrollEvent::vertical`, wheel 2 `horizontal`, in pixel
// units.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "corvel/core/wire/protocol.hpp"
#include "corvel/host/input/event_poster.hpp"

namespace corvel::host::macos {

// `CGEventFlags` masks.
namespace event_flags {
inline constexpr std::uint64_t kShift = 0x20000;
inline constexpr std::uint64_t kControl = 0x40000;
inline constexpr std::uint64_t kOption = 0x80000;
inline constexpr std::uint64_t kCommand = 0x100000;
inline constexpr std::uint64_t kFn = 0x800000;
}  // namespace event_flags

// `CGEventType` values of mouse events.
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

// `CGMouseButton`: the button number of a mouse event.
enum class MouseButtonNumber : std::uint32_t { Left = 0, Right = 1, Center = 2 };

// Auxiliary control buttons (media keys, `NX_KEYTYPE_*`) carried by
// system-defined events.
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

// A keyboard event for a virtual key code; `autorepeat` sets the keyboard
// autorepeat field to 1.
struct KeyboardEvent {
  std::uint16_t key_code = 0;
  bool down = false;
  std::uint64_t flags = 0;
  bool autorepeat = false;

  bool operator==(const KeyboardEvent&) const = default;
};

// A system-defined event (type 14) at (0, 0) with no flags, no timestamp and
// no window. Subtype 8 carries an auxiliary control button in `data1` (see
// `aux_key_data1`).
struct SystemDefinedEvent {
  std::int16_t subtype = 8;
  std::int64_t data1 = 0;
  std::int64_t data2 = -1;

  bool operator==(const SystemDefinedEvent&) const = default;
};

// A mouse event at `point`. The optional fields are set on the event only when
// present: the click state on button events, the deltas on moves and drags.
struct MouseEvent {
  MouseEventType type = MouseEventType::Moved;
  Point point;
  MouseButtonNumber button = MouseButtonNumber::Left;
  std::uint64_t flags = 0;
  std::optional<std::int64_t> click_state;
  std::optional<std::int64_t> delta_x;
  std::optional<std::int64_t> delta_y;

  bool operator==(const MouseEvent&) const = default;
};

// The virtual key code (`kVK_*`) of a HID keyboard usage (page 0x07, plus
// `kFnUsage`), or none when the usage is not mapped: exactly the usages that
// the injector injects.
std::optional<std::uint16_t> virtual_key(std::uint16_t usage);

// The flags of a set of held modifiers.
std::uint64_t event_flags_of(Modifiers modifiers);

// Whether a Mac keyboard reports the key with the Fn flag even when Fn is not
// held: F1–F12 and the navigation block (Home to the up arrow).
bool reports_fn(std::uint16_t usage);

// `data1` of the system-defined event that presses or releases `key`: the key
// shifted left by 16, OR 0x0A00 on press and 0x0B00 on release.
std::int64_t aux_key_data1(AuxKey key, bool down);

// How a consumer-control usage is posted: as a media key of a system-defined
// event, or as a keyboard event for a virtual key code (Mission Control,
// Spotlight, dictation, Do Not Disturb). None when unmapped.
struct ConsumerKeyCode {
  std::uint16_t key_code = 0;

  bool operator==(const ConsumerKeyCode&) const = default;
};
using ConsumerAction = std::variant<AuxKey, ConsumerKeyCode>;
std::optional<ConsumerAction> consumer_action(std::uint16_t usage);

// The event for a key record, or none when the usage is not mapped. Keyboard
// keys carry the flags of the held modifiers, plus Fn where `reports_fn`;
// consumer keys that are keyboard events carry no flags and never repeat.
using KeyPost = std::variant<KeyboardEvent, SystemDefinedEvent>;
std::optional<KeyPost> key_post(const KeyEvent& event);

// The mouse event of a move: dragged with the left button when it is held,
// else with the right; a plain move otherwise (a held middle button does not
// drag). The deltas are set.
MouseEvent mouse_event(const MoveEvent& event);

// The mouse event of a button: left and right have their own types, the middle
// button is an "other" button (number 2). The click state is set.
MouseEvent mouse_event(const ButtonEvent& event);

}  // namespace corvel::host::macos
