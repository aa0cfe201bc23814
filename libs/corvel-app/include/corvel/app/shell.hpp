// What the application's portable logic asks of its window shell (GTK on
// Linux, AppKit on macOS). Every call may come from any thread; the shell
// carries it out on its UI thread, in order.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace corvel::desktop {

// The answer to one command of the page: the result as JSON text, or the
// error text the page's call is rejected with.
struct CommandAnswer {
  bool ok = false;
  std::string text;
  bool operator==(const CommandAnswer&) const = default;
};

// A desktop notification: shown under `key` (a later one with the same key
// replaces it), with an "Open Corvel" action when `opens_window`.
struct Notice {
  std::string key;
  std::string title;
  std::string body;
  bool opens_window = false;
  bool operator==(const Notice&) const = default;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Shows the main window where it belongs (under the tray icon, else the
  // primary monitor's top-right corner) and gives it the keyboard focus.
  virtual void show_window() = 0;
  // `show_window` once `delay` has passed, from the UI thread's own timer.
  virtual void show_window_later(std::chrono::milliseconds delay) = 0;
  // Hides the main window.
  virtual void hide_window() = 0;
  // Hides the main window when it is visible, else shows it.
  virtual void toggle_window() = 0;
  // The tray's title and tooltip for the device in session, or none.
  virtual void set_tray_text(const std::optional<std::string>& device_name) = 0;
  // Sends the event `name` with the JSON text `payload` to the page.
  virtual void emit(const std::string& name, const std::string& payload) = 0;
  // Runs `task` on the UI thread.
  virtual void post(std::function<void()> task) = 0;
  // Ends the event loop; the process exits with `code`.
  virtual void quit(int code) = 0;
  // Ends the process and starts it again with the same arguments.
  virtual void restart() = 0;
  // Whether the window belongs in the taskbar (the "show in Dock" setting).
  virtual void set_taskbar_presence(bool shown) = 0;
  // Shows a desktop notification, or takes the one under `key` away; shells
  // without notifications ignore both.
  virtual void notify(const Notice& /*notice*/) {}
  virtual void withdraw_notice(const std::string& /*key*/) {}
};

// The notices of the host's events: a pair request (with the action that
// opens the window), a device that starts controlling and one that stops.
Notice pair_request_notice(const std::string& device_name, const std::string& code);
Notice session_started_notice(const std::string& device_name);
Notice session_ended_notice(const std::optional<std::string>& device_name);
inline constexpr const char* kPairNoticeKey = "pair";
inline constexpr const char* kSessionNoticeKey = "session";

// The tray's texts for a device in session, or none.
struct TrayText {
  std::string title;    // beside the icon: "Controlling", or empty
  std::string tooltip;  // "Corvel: NAME connected" or "Corvel: Waiting"
};
TrayText tray_text(const std::optional<std::string>& device_name);

}  // namespace corvel::desktop
