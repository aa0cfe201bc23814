// The one record that every command, hook, tray handler and background task
// of the application shares.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvel/core/error.hpp"
#include "corvel/host/platform/platform.hpp"
#include "corvel/host/service/host_control.hpp"
#include "corvel/app/settings.hpp"

namespace corvel::desktop {

inline constexpr std::string_view kHostNotRunning = "The host isn't running.";
using host::kNotOnNetwork;

// Each field but the last two has its own lock. Locks are held briefly and
// never across a wait on the network or the user; where several are held at
// once (only in "status") they are taken in the order "host lock", "error
// lock", "problem lock", "session lock". "settings lock" and "keep awake
// lock" are never held together with another.
struct AppState {
  std::mutex host_lock;                     // "host lock"
  std::shared_ptr<host::HostControl> host;  // the running host service, if any

  std::mutex error_lock;             // "error lock"
  std::optional<std::string> error;  // the display text of the last failed start

  std::mutex problem_lock;             // "problem lock"
  std::optional<std::string> problem;  // "portInUse" or "other", of the last failed start

  std::mutex session_lock;                    // "session lock"
  std::optional<std::string> session_device;  // the device in the current session

  std::mutex settings_lock;  // "settings lock"
  StoredSettings settings;   // the settings in force

  std::mutex keep_awake_lock;                        // "keep awake lock"
  std::unique_ptr<host::KeepAwake> awake_assertion;  // held while keep-awake is on

  std::atomic<std::uint32_t> pending_pairings{0};  // pair requests shown and not yet ended
  std::atomic<bool> window_focused{false};         // the window gained focus and has not lost it since
  std::atomic<std::uint16_t> port{0};              // the port the host listens on or last tried; 0: none yet
  std::atomic<bool> tray_shown{true};              // a tray host shows the icon
};

// The running host, or the error text "The host isn't running.".
core::Result<std::shared_ptr<host::HostControl>, std::string> running(AppState& state);

}  // namespace corvel::desktop
