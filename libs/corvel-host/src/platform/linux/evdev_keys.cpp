#include "platform/linux/evdev_keys.hpp"

#include <X11/XF86keysym.h>
#include <linux/input-event-codes.h>

#include <iterator>

namespace corvel::host::linux_input {

std::optional<std::uint16_t> evdev_key(std::uint16_t usage) {
  // Usages 0x04 (A) to 0x45 (F12); 0 where the injector maps nothing (0x32).
  static constexpr std::uint16_t kMain[] = {
      KEY_A,          KEY_B,         KEY_C,          KEY_D,         KEY_E,     KEY_F,
      KEY_G,          KEY_H,         KEY_I,          KEY_J,         KEY_K,     KEY_L,
      KEY_M,          KEY_N,         KEY_O,          KEY_P,         KEY_Q,     KEY_R,
      KEY_S,          KEY_T,         KEY_U,          KEY_V,         KEY_W,     KEY_X,
      KEY_Y,          KEY_Z,         KEY_1,          KEY_2,         KEY_3,     KEY_4,
      KEY_5,          KEY_6,         KEY_7,          KEY_8,         KEY_9,     KEY_0,
      KEY_ENTER,      KEY_ESC,       KEY_BACKSPACE,  KEY_TAB,       KEY_SPACE, KEY_MINUS,
      KEY_EQUAL,      KEY_LEFTBRACE, KEY_RIGHTBRACE, KEY_BACKSLASH, 0,         KEY_SEMICOLON,
      KEY_APOSTROPHE, KEY_GRAVE,     KEY_COMMA,      KEY_DOT,       KEY_SLASH, KEY_CAPSLOCK,
      KEY_F1,         KEY_F2,        KEY_F3,         KEY_F4,        KEY_F5,    KEY_F6,
      KEY_F7,         KEY_F8,        KEY_F9,         KEY_F10,       KEY_F11,   KEY_F12,
  };
  static_assert(std::size(kMain) == 0x46 - 0x04);
  // Usages 0x4A (Home) to 0x52 (Up arrow).
  static constexpr std::uint16_t kNavigation[] = {KEY_HOME,  KEY_PAGEUP, KEY_DELETE, KEY_END, KEY_PAGEDOWN,
                                                  KEY_RIGHT, KEY_LEFT,   KEY_DOWN,   KEY_UP};
  // Usages 0xE0 (left Control) to 0xE7 (right GUI).
  static constexpr std::uint16_t kModifiers[] = {KEY_LEFTCTRL,  KEY_LEFTSHIFT,  KEY_LEFTALT,  KEY_LEFTMETA,
                                                 KEY_RIGHTCTRL, KEY_RIGHTSHIFT, KEY_RIGHTALT, KEY_RIGHTMETA};
  std::uint16_t code = 0;
  if (usage >= 0x04 && usage < 0x46) {
    code = kMain[usage - 0x04];
  } else if (usage >= 0x4A && usage <= 0x52) {
    code = kNavigation[usage - 0x4A];
  } else if (usage >= 0xE0 && usage <= 0xE7) {
    code = kModifiers[usage - 0xE0];
  }
  if (code == 0) return std::nullopt;
  return code;
}

namespace {

struct ConsumerKey {
  std::uint16_t usage;
  std::uint16_t evdev;
  std::uint32_t keysym;
};

constexpr ConsumerKey kConsumerKeys[] = {
    {0xE9, KEY_VOLUMEUP, XF86XK_AudioRaiseVolume},      {0xEA, KEY_VOLUMEDOWN, XF86XK_AudioLowerVolume},
    {0x6F, KEY_BRIGHTNESSUP, XF86XK_MonBrightnessUp},   {0x70, KEY_BRIGHTNESSDOWN, XF86XK_MonBrightnessDown},
    {0xE2, KEY_MUTE, XF86XK_AudioMute},                 {0xCD, KEY_PLAYPAUSE, XF86XK_AudioPlay},
    {0xB5, KEY_NEXTSONG, XF86XK_AudioNext},             {0xB6, KEY_PREVIOUSSONG, XF86XK_AudioPrev},
    {0x221, KEY_SEARCH, XF86XK_Search},
};

const ConsumerKey* find_consumer(std::uint16_t usage) {
  for (const auto& key : kConsumerKeys) {
    if (key.usage == usage) return &key;
  }
  return nullptr;
}

}  // namespace

std::optional<std::uint16_t> consumer_evdev_key(std::uint16_t usage) {
  const auto* key = find_consumer(usage);
  if (key == nullptr) return std::nullopt;
  return key->evdev;
}

std::optional<std::uint32_t> consumer_keysym(std::uint16_t usage) {
  const auto* key = find_consumer(usage);
  if (key == nullptr) return std::nullopt;
  return key->keysym;
}

}  // namespace corvel::host::linux_input
