// The main window and the tray as the application drives them. Each desktop
// shell implements these over its toolkit's widgets (GTK on Linux, AppKit on
// macOS); `DesktopApp` calls them on the UI thread only.
#pragma once

#include <functional>
#include <string>

#include "corvel/app/shell.hpp"

namespace corvel::desktop {

// What the window reports, given to it when it is built. Called on the UI thread.
struct WindowHooks {
  // Runs the command `name` with the JSON object text `args`.
  std::function<CommandAnswer(const std::string& name, const std::string& args)> command;
  std::function<void()> focus_gained;
  std::function<void()> focus_lost;
};

class AppWindow {
 public:
  virtual ~AppWindow() = default;
  // Shows the window where it belongs (under the tray icon, else the primary
  // monitor's top-right corner) and gives it the keyboard focus.
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual bool visible() const = 0;
  // Calls the page's listeners of `name` with the JSON text `payload`.
  virtual void emit(const std::string& name, const std::string& payload) = 0;
  // Whether the application has a taskbar entry (a Dock icon on macOS).
  virtual void set_taskbar_presence(bool shown) = 0;
  // Whether a tray shows the icon: the window is then a pop-over under it,
  // else an ordinary window (decorated, movable, closable). Where the tray
  // is always there (macOS's menu bar) this does nothing.
  virtual void set_tray_shown(bool /*shown*/) {}
};

// What the tray reports, given to it when it is built. Called on the UI thread.
struct TrayHooks {
  std::function<void()> activate;  // left click
  std::function<void()> open;      // menu "Open Corvel"
  std::function<void()> disconnect;
  std::function<void()> quit;
  // A tray host appeared or went away (where one can: Linux's
  // StatusNotifierWatcher).
  std::function<void(bool present)> host_changed;
};

// The application menu's standard items, where the shell has a menu bar
// (macOS: Quit ⌘Q, Close ⌘W). Called on the UI thread.
struct MenuHooks {
  std::function<void()> quit;   // ends the application, as the tray's Quit does
  std::function<void()> close;  // hides the window; the application keeps running
};

class AppTray {
 public:
  virtual ~AppTray() = default;
  // Sets the title beside the icon ("Controlling", or empty for none) and the
  // tooltip.
  virtual void set_text(const std::string& title, const std::string& tooltip) = 0;
  // Whether the icon is shown: without it the window is an ordinary one,
  // stays up when it loses the focus and has a taskbar entry.
  virtual bool registered() const = 0;
  // Shows the connected icon while a device is in session, else the waiting
  // one. Where the title beside the icon says it (macOS) this does nothing.
  virtual void set_connected(bool /*connected*/) {}
};

// Desktop notifications, where the shell has them (Linux's
// org.freedesktop.Notifications).
class AppNotifier {
 public:
  virtual ~AppNotifier() = default;
  // Shows `notice`, replacing the one shown before under the same key.
  virtual void notify(const Notice& notice) = 0;
  // Takes away the notice shown under `key`, if it is still there.
  virtual void withdraw(const std::string& key) = 0;
};

}  // namespace corvel::desktop
