#include "platform/macos/keymap.hpp"

#include <array>

namespace corvel::host::macos {

namespace {

// Virtual key codes of usages 0x04 (A) to 0x45 (F12), in usage order; -1 where
// a usage is unmapped (0x32, non-US hash).
constexpr std::array<int, 0x46 - 0x04> kMainBlock = {
    0,   11,  8,  2,   14, 3,  5,  4,   34,  38,  40,  37,  46, 45, 31, 35, 12, 15,  // A–R
    1,   17,  32, 9,   13, 7,  16, 6,                                                // S–Z
    18,  19,  20, 21,  23, 22, 26, 28,  25,  29,                                     // 1–9, 0
    36,  53,  51, 48,  49, 27, 24, 33,  30,  42,                                     // Return … backslash
    -1,                                                                              // non-US hash
    41,  39,  50, 43,  47, 44,                                                       // ; ' ` , . /
    57,                                                                              // Caps Lock
    122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111,                          // F1–F12
};
// Usages 0x4A (Home) to 0x52 (Up arrow).
constexpr std::array<std::uint16_t, 0x53 - 0x4A> kNavigationBlock = {115, 116, 117, 119, 121,
                                                                     124, 123, 125, 126};
// Usages 0xE0 (left Control) to 0xE7 (right GUI).
constexpr std::array<std::uint16_t, 8> kModifierBlock = {59, 56, 58, 55, 62, 60, 61, 54};
constexpr std::uint16_t kFnKeyCode = 63;

constexpr std::uint16_t kF1 = 0x3A;
constexpr std::uint16_t kF12 = 0x45;
constexpr std::uint16_t kHome = 0x4A;
constexpr std::uint16_t kUpArrow = 0x52;
constexpr std::uint16_t kLeftControl = 0xE0;
constexpr std::uint16_t kRightGui = 0xE7;

}  // namespace

std::optional<std::uint16_t> virtual_key(std::uint16_t usage) {
  // The bound follows the table's size: 0x04 + 66 = 0x46, the first usage past F12.
  if (usage >= 0x04 && usage < 0x04 + kMainBlock.size()) {
    const int code = kMainBlock[usage - 0x04U];
    // The hole is marked -1 because 0 is a real key code here, that of A. This is also why the
    // main table holds int and the other two do not.
    if (code < 0) return std::nullopt;
    return static_cast<std::uint16_t>(code);
  }
  if (usage >= kHome && usage <= kUpArrow) return kNavigationBlock[usage - kHome];
  // Usage 0xE3 gives index 3 and so key code 55.
  if (usage >= kLeftControl && usage <= kRightGui) return kModifierBlock[usage - kLeftControl];
  if (usage == kFnUsage) return kFnKeyCode;
  return std::nullopt;
}

std::uint64_t event_flags_of(Modifiers modifiers) {
  // Each modifier adds its own bit, so Shift with Gui gives 0x20000 | 0x100000 = 0x120000.
  std::uint64_t flags = 0;
  if (contains(modifiers, Modifiers::Control)) flags |= event_flags::kControl;
  if (contains(modifiers, Modifiers::Shift)) flags |= event_flags::kShift;
  if (contains(modifiers, Modifiers::Alt)) flags |= event_flags::kOption;
  if (contains(modifiers, Modifiers::Gui)) flags |= event_flags::kCommand;
  if (contains(modifiers, Modifiers::Fn)) flags |= event_flags::kFn;
  return flags;
}

bool reports_fn(std::uint16_t usage) {
  // Both ranges include their ends; usages 0x46 to 0x49, which lie between them, do not count.
  return (usage >= kF1 && usage <= kF12) || (usage >= kHome && usage <= kUpArrow);
}

std::int64_t aux_key_data1(AuxKey key, bool down) {
  // The shift leaves the low 16 bits free for the press or release code. `Play` is 16, so a press
  // gives 0x100A00 and a release 0x100B00.
  return static_cast<std::int64_t>(static_cast<std::uint32_t>(key) << 16U) | (down ? 0x0A00 : 0x0B00);
}

// The type returned decides the kind of event: `key_post` turns an `AuxKey` into a system-defined
// event and a `ConsumerKeyCode` into a keyboard event.
std::optional<ConsumerAction> consumer_action(std::uint16_t usage) {
  switch (usage) {
    case 0xE9:
      return AuxKey::SoundUp;
    case 0xEA:
      return AuxKey::SoundDown;
    case 0x6F:
      return AuxKey::BrightnessUp;
    case 0x70:
      return AuxKey::BrightnessDown;
    case 0xE2:
      return AuxKey::Mute;
    case 0xCD:
      return AuxKey::Play;
    case 0xB5:
      return AuxKey::Next;
    case 0xB6:
      return AuxKey::Previous;
    case 0x29F:
      return ConsumerKeyCode{160};  // Mission Control
    case 0x221:
      return ConsumerKeyCode{177};  // Spotlight
    case 0xCF:
      return ConsumerKeyCode{176};  // Dictation
    case 0x9B:
      return ConsumerKeyCode{178};  // Do Not Disturb
    default:
      return std::nullopt;
  }
}

std::optional<KeyPost> key_post(const KeyEvent& event) {
  if (event.page == UsagePage::Keyboard) {
    std::uint64_t flags = event_flags_of(event.modifiers);
    const auto code = virtual_key(event.usage);
    if (!code) return std::nullopt;
    if (reports_fn(event.usage)) flags |= event_flags::kFn;
    return KeyboardEvent{*code, event.down, flags, event.repeat};
  }
  const auto action = consumer_action(event.usage);
  if (!action) return std::nullopt;
  if (const auto* aux = std::get_if<AuxKey>(&*action)) {
    return SystemDefinedEvent{8, aux_key_data1(*aux, event.down), -1};
  }
  // Mission Control, Spotlight and the others are posted bare: no modifier
  // flags and never as a repeat, whatever the record says.
  return KeyboardEvent{std::get<ConsumerKeyCode>(*action).key_code, event.down, 0, false};
}

MouseEvent mouse_event(const MoveEvent& event) {
  MouseEvent out;
  // The order settles the case of two held buttons: with left and right both down, the move is a
  // left drag.
  if (event.held.left) {
    out.type = MouseEventType::LeftDragged;
    out.button = MouseButtonNumber::Left;
  } else if (event.held.right) {
    out.type = MouseEventType::RightDragged;
    out.button = MouseButtonNumber::Right;
  } else {
    out.type = MouseEventType::Moved;
    out.button = MouseButtonNumber::Left;
  }
  out.point = event.point;
  out.flags = event_flags_of(event.modifiers);
  // `click_state` stays empty for moves, as the deltas do for button events.
  out.delta_x = event.delta_x;
  out.delta_y = event.delta_y;
  return out;
}

MouseEvent mouse_event(const ButtonEvent& event) {
  MouseEvent out;
  switch (event.button) {
    case core::MouseButton::Left:
      out.type = event.down ? MouseEventType::LeftDown : MouseEventType::LeftUp;
      out.button = MouseButtonNumber::Left;
      break;
    case core::MouseButton::Right:
      out.type = event.down ? MouseEventType::RightDown : MouseEventType::RightUp;
      out.button = MouseButtonNumber::Right;
      break;
    case core::MouseButton::Middle:
    // A value outside the enumeration is handled like the middle button.
    default:
      out.type = event.down ? MouseEventType::OtherDown : MouseEventType::OtherUp;
      out.button = MouseButtonNumber::Center;
      break;
  }
  out.point = event.point;
  out.flags = event_flags_of(event.modifiers);
  // Set on the release as well as on the press.
  out.click_state = event.click_count;
  return out;
}

}  // namespace corvel::host::macos
