// Rules of the application's host lifecycle that need no window.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "corvel/core/error.hpp"

namespace corvel::desktop {

// The kind of a failed host start that the window shows: "portInUse" when
// the error or any of its causes is the system's "address in use" (EADDRINUSE,
// whatever its number on this system), else "other".
std::string_view classify_start_error(const core::Error& error);

// Whether the running executable lives outside the places applications are
// installed to, which the window points out. On Linux those are the
// installation prefixes /usr, /usr/local, /opt and ~/.local (`home` joined
// with ".local"; skipped when there is no home). Compared whole component by
// component, so "/usr2/bin/corvel" is outside. An unknown executable path
// counts as inside.
bool outside_applications(const std::optional<std::filesystem::path>& executable,
                          const std::optional<std::filesystem::path>& home);

}  // namespace corvel::desktop
