// Open at login on Linux: an XDG autostart entry.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvel/core/error.hpp"

namespace corvel::host::linux_autostart {

// The application's reverse-DNS identifier, which names the entry.
inline constexpr std::string_view kAppId = "app.corvel.host";

// `$XDG_CONFIG_HOME/autostart/<id>.desktop`, with `~/.config` when
// XDG_CONFIG_HOME is unset or not absolute; none without a home.
std::optional<std::filesystem::path> entry_path();

// The entry that starts `executable`: the path quoted as the desktop entry
// format's Exec key wants it. Fails for a path that a line cannot hold.
core::Result<std::string> entry_text(const std::filesystem::path& executable);

// Whether `executable` (this program's path as /proc/self/exe names it) is a
// file an entry may start: it must exist as a regular file. When the file
// was removed or replaced since the program started, the kernel names it
// "… (deleted)"; the error then says to start the program again.
core::Result<void> check_executable(const std::filesystem::path& executable);

// Whether an entry's text asks to be started: not `Hidden=true` and not
// `X-GNOME-Autostart-enabled=false` in its [Desktop Entry] group.
bool entry_enabled(std::string_view text);

// The Exec key's value in an entry's [Desktop Entry] group, as written; none
// without one.
std::optional<std::string> entry_exec(std::string_view text);

}  // namespace corvel::host::linux_autostart
