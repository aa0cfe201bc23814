// The device's keys as Linux key codes (linux/input-event-codes.h): what X
// keycodes derive from (code + 8), what GNOME's remote desktop and the
// Wayland virtual keyboard take.
#pragma once

#include <cstdint>
#include <optional>

namespace corvel::host::linux_input {

// The evdev key code of a HID keyboard usage, for the usages the injector
// injects (Fn excepted: it has no evdev key a window system carries).
std::optional<std::uint16_t> evdev_key(std::uint16_t usage);

// The evdev key code of a consumer-control usage the injector injects
// (volume, mute, brightness, play/pause, next, previous, search); none for
// Mission Control, dictation and Do Not Disturb.
std::optional<std::uint16_t> consumer_evdev_key(std::uint16_t usage);

// The XF86 keysym of the same consumer usages (the same values in X11 and
// xkbcommon), for window systems that post keys by keysym.
std::optional<std::uint32_t> consumer_keysym(std::uint16_t usage);

}  // namespace corvel::host::linux_input
