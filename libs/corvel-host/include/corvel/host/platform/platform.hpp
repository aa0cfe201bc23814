// The platform surface: every capability that the portable code asks of the
// operating system, declared once (the media seam, chosen at run time, in
// media.hpp). Each operating system implements it in
// src/platform/<os>/, one file per capability, and the build picks the folder;
// nothing outside the library includes those files.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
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

// --- Threads (platform/<os>/thread.cpp) --------------------------------------

// Names the calling thread (as tools such as top and gdb show it); names
// longer than the platform allows are cut.
void name_current_thread(const char* name);

// Starts a thread that names itself `name` and then runs `fn`; the system's
// error when no thread can be started (`fn` is then dropped unrun).
template <class Fn>
core::Result<std::thread> spawn_named_thread(std::string name, Fn&& fn) {
  try {
    return std::thread([name = std::move(name), fn = std::forward<Fn>(fn)]() mutable {
      name_current_thread(name.c_str());
      fn();
    });
  } catch (const std::system_error& e) {
    return core::fail(core::Error::system(e.code()));
  }
}

// --- Memory (platform/<os>/memory.cpp) ---------------------------------------

// Hands the memory the allocator holds free back to the system, so that a
// process returns to its idle size once a capture's buffers are gone. Costs a
// walk over the allocator's free lists: call it after a burst of releases, not
// per frame.
void release_free_memory();

// Sets up the allocator for a host process, once, before its threads start:
// with glibc, two arenas instead of up to eight per core, so that what the
// short-lived capture and encoder threads of one session leave free in an
// arena of their own is reused by the next session instead of adding to the
// process's size. Nothing on systems whose allocator needs no such setting.
void configure_allocator();

// --- The machine (platform/<os>/machine.cpp) ---------------------------------

// The computer's names as the system keeps them, untidied, best first: on
// Linux the pretty host name (when set), then the kernel's host name; empty
// when none can be read. `machine_name` picks the first that tidies to a name.
std::vector<std::string> machine_name_candidates();

// Where the application with the reverse-DNS identifier `app_id` keeps its
// files: `$XDG_DATA_HOME/<id>` (default `~/.local/share/<id>`) on Linux,
// `~/Library/Application Support/<id>` on macOS. Not created here.
std::filesystem::path data_directory(std::string_view app_id);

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

}  // namespace corvel::host
