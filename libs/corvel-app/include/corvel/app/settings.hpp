// The user's settings kept between runs in "settings.json".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "corvel/core/error.hpp"

namespace corvel::desktop {

inline constexpr std::string_view kSettingsFileName = "settings.json";

// Three of the four user settings; "open at login" lives in the system's
// autostart registration instead.
struct StoredSettings {
  bool show_in_dock = false;  // "showInDock": a taskbar (Dock) presence of its own
  bool keep_awake = false;    // "keepAwake": keep the computer from idle sleep
  bool fit_to_iphone = true;  // "fitToIphone": sessions capture a display fitted to the device

  bool operator==(const StoredSettings&) const = default;
};

// The file's exact text: two-space indented JSON, one key per line in the
// order showInDock, keepAwake, fitToIphone, and no line break after the
// closing brace.
std::string serialize_settings(const StoredSettings& settings);

// Reads the file's text leniently: keys in any order, unknown keys ignored,
// missing keys at their defaults. Anything else wrong (not a JSON object, a
// known key that is not a boolean or is given twice, text after the object)
// gives the defaults for all three.
StoredSettings parse_settings(std::string_view text);

// `dir`/"settings.json" through `parse_settings`; an unreadable or missing
// file gives the defaults. Never fails.
StoredSettings load_settings(const std::filesystem::path& dir);

// Creates `dir` (and missing parents) and writes the whole file in one go,
// replacing any earlier content.
core::Result<void> save_settings(const std::filesystem::path& dir, const StoredSettings& settings);

}  // namespace corvel::desktop
