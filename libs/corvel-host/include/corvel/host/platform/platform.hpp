// The platform surface: every capability that the portable code asks of the
// operating system, declared once (the media seam, chosen at run time, in
// media.hpp). Each operating system implements it in
// src/platform/<os>/, one file per capability, and the build picks the folder;
// nothing outside the library includes those files. The services every
// program needs (thread names, the allocator, the data directory) are
// corvel-core's: corvel/core/system/.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/core/error.hpp"
#include "corvel/host/capture/display_helper.hpp"
#include "corvel/host/platform/media.hpp"
#include "corvel/host/platform/child_process.hpp"

namespace corvel::host {

// --- Media (platform/<os>/media.cpp; the seam itself in media.hpp) --------

// The virtual displays the display helper makes (RandR modes on X11,
// CGVirtualDisplay on macOS), for the helper process and for the running
// executable's path.
std::shared_ptr<VirtualDisplays> make_virtual_displays();

// --- The machine (platform/<os>/machine.cpp) ---------------------------------

// The computer's names as the system keeps them, untidied, best first: on
// Linux the pretty host name (when set), then the kernel's host name; empty
// when none can be read. `machine_name` picks the first that tidies to a name.
std::vector<std::string> machine_name_candidates();

// --- Network interfaces (platform/<os>/network.cpp) --------------------------

struct InterfaceEntry {
  std::string name;                     // interface name, invalid UTF-8 replaced
  std::array<std::uint8_t, 4> address;  // IPv4 octets, network order
};

// Which interface names count as a local network card.
enum class InterfaceNaming {
  Apple,  // "en…"
  Linux,  // "en…", "eth…", "wl…"
};

// This platform's naming rule.
InterfaceNaming platform_interface_naming();

// The IPv4 addresses of the interfaces, in the system's order. An unreadable
// table gives an empty list.
std::vector<InterfaceEntry> network_interfaces();

// --- Power (platform/<os>/power.cpp) ----------------------------------------

// Keeps the computer from sleeping while idle for as long as it lives; the
// destructor lets go. On Linux a systemd-logind "idle:sleep" inhibitor on the
// system bus (its file descriptor held), else the session's
// org.freedesktop.ScreenSaver inhibition.
class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
};

// Takes a keep-awake hold with `reason` shown by the system where it lists
// them. Bounded: each system call gets a few seconds at most.
core::Result<std::unique_ptr<KeepAwake>> keep_awake(std::string_view reason);

// --- Open at login (platform/<os>/login_item.cpp) ----------------------------

// Whether this application starts when the user logs in (on Linux: an XDG
// autostart entry for this executable that is not hidden).
bool login_item_enabled();
// Registers or removes the login item.
core::Result<void> set_login_item_enabled(bool enabled);
// When the login item is on but starts another copy of this application (one
// in a build folder, or moved since), points it at this executable; true when
// it was rewritten. Where the system ties the item to the application itself
// (macOS), there is nothing to do.
core::Result<bool> adopt_login_item();

}  // namespace corvel::host
