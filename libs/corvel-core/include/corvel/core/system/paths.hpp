// Where programs keep their files. Implemented per system in
// src/platform/<os>/paths.*.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvel::core {

// Where the program or application `app_id` (a reverse-DNS identifier or a
// program's name) keeps its files: `$XDG_DATA_HOME/<id>` (default
// `~/.local/share/<id>`) on Linux, `~/Library/Application Support/<id>` on
// macOS. Not created here.
std::filesystem::path data_directory(std::string_view app_id);

// `~/Library/Application Support/<app_id>` for the home directory `home`:
// macOS's answer when the system names no folder. Built everywhere.
std::string application_support_directory(std::string_view home, std::string_view app_id);

}  // namespace corvel::core
