// The platform surface: every capability that the portable code asks of the
// operating system, declared once. Each operating system implements it in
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
#include "corvel/host/capture/capture.hpp"
#include "corvel/host/capture/display_helper.hpp"
#include "corvel/host/input/event_poster.hpp"
#include "corvel/host/platform/child_process.hpp"

namespace corvel::host {

// --- Capture and encoding (platform/<os>/capture_*.cpp) ---------------------

// Captures the computer's displays.
std::shared_ptr<CaptureBackend> make_capture_backend();
// Which H.264 coding tools the encoder may use. The stream is High profile
// (CABAC, the 8×8 transform); `Baseline` exists to measure what they cost.
enum class H264Tools { High, Baseline };
// Makes the platform's H.264 encoder.
EncoderFactory h264_encoder_factory(H264Tools tools = H264Tools::High);
// Virtual displays for fitted capture.
std::shared_ptr<DisplayPlatform> make_display_platform();

// --- Input (platform/<os>/input_*.cpp) ---------------------------------------

// The poster that puts input events into the user's session: on Linux the X
// display named by DISPLAY through XTEST. Fails when there is no such display;
// callers then fall back to logging input (see `make_input_injector`).
core::Result<std::shared_ptr<EventPoster>> open_event_poster();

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

// --- Permissions (platform/<os>/permissions.cpp) -----------------------------

// Whether the screen can be captured now (on X11: the display opens).
bool screen_recording_granted();
// Asks for screen capture where the system asks the user; returns whether it
// is granted now. X11 has nothing to ask: the same as the check.
bool request_screen_recording();
// Whether input can be posted now (on X11: the XTEST extension is there).
bool accessibility_granted();
// Asks for input posting where the system asks the user; returns whether it
// is granted now.
bool request_accessibility();

}  // namespace corvel::host
