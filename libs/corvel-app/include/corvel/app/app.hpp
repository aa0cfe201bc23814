// The application's behaviour apart from its toolkit: the commands of the
// page, the host's events turned into window and tray changes, the window's
// pop-over rules and the settings with what they switch on.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/core/error.hpp"
#include "corvel/host/platform/platform.hpp"
#include "corvel/host/service/host_event.hpp"
#include "corvel/app/app_state.hpp"
#include "corvel/app/shell.hpp"

namespace corvel::desktop {

// What the commands ask of the system: the platform surface in the
// application, fakes in tests.
struct SystemAccess {
  std::function<std::vector<std::string>()> addresses;  // reachable IPv4 addresses, best first
  std::function<bool()> outside_applications;
  std::function<bool()> screen_recording_granted;
  std::function<bool()> accessibility_granted;
  std::function<bool()> request_screen_recording;
  std::function<bool()> request_accessibility;
  std::function<bool()> login_item_enabled;
  std::function<core::Result<void>(bool)> set_login_item_enabled;
  std::function<bool()> fit_available;  // a fitted display can be made
  // The fitted display is a screen of its own beside the others (a Wayland
  // compositor's virtual monitor) rather than the main screen reshaped;
  // unset: reshaped.
  std::function<bool()> fit_extra_screen;
  std::function<core::Result<std::unique_ptr<host::KeepAwake>>(std::string_view reason)> keep_awake;
  // Where "settings.json" lives; an error when there is no data directory.
  std::function<core::Result<std::filesystem::path>()> data_dir;
};

// What keeps the computer awake is called this where the system lists it.
inline constexpr std::string_view kKeepAwakeReason = "Corvel is waiting for your iPhone";

class App {
 public:
  // `launch_host` starts the host (or records why it did not) and returns when
  // that is done; "retry_host" runs it.
  App(Shell& shell, SystemAccess system, std::function<void(App&)> launch_host);

  AppState& state() { return state_; }
  Shell& shell() { return shell_; }
  const SystemAccess& system() const { return system_; }

  // Runs the command `name` with the JSON object text `args`. Unknown names
  // and missing or mistyped arguments fail before the command runs.
  CommandAnswer dispatch(std::string_view name, std::string_view args);

  // One host event: the window, the tray and the state follow it, and the
  // page gets it as "host-event".
  void forward_event(const host::HostEvent& event);

  // The window gained or lost the keyboard focus. A loss hides it unless a
  // pair request waits; a loss without a gain before it does nothing.
  void focus_gained();
  void focus_lost();

  // The settings file's content, or the defaults.
  StoredSettings load_settings() const;
  // Whether this is the first start: no settings file yet. The defaults are
  // then written, so the next start is not.
  bool claim_first_start();
  // Gives the window a taskbar (Dock) presence of its own, or takes it away.
  void apply_dock_policy(bool shown);
  // Takes or lets go of the keep-awake hold; the error text on failure.
  core::Result<void, std::string> apply_keep_awake(bool enabled);

  // Records a successful host start.
  void host_started(std::shared_ptr<host::HostControl> host);
  // Records a failed host start: "host did not start: …" in the log, the
  // problem kind and the error's own text for the window.
  void host_failed(const core::Error& error);

 private:
  core::Result<std::string, std::string> command(std::string_view name, const std::string& args);
  core::Result<void, std::string> save(const StoredSettings& settings);

  Shell& shell_;
  SystemAccess system_;
  std::function<void(App&)> launch_host_;
  AppState state_;
};

}  // namespace corvel::desktop
