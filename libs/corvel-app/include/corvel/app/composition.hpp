// The desktop application put together once for every shell: the commands'
// dispatcher, the host runtime and its start, the settings applied at start
// (taskbar presence, keep-awake), the host's events turned into window and
// tray changes and notifications, the first showing of the window, retry and
// quit. A shell
// supplies its event loop (`EventLoop`) and its widgets (`AppWindow`,
// `AppTray`) and nothing else.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corvel/app/app.hpp"
#include "corvel/app/host_runtime.hpp"
#include "corvel/app/shell.hpp"
#include "corvel/app/window.hpp"
#include "corvel/host/service/host_event.hpp"

namespace corvel::desktop {

// What the application asks of the shell's event loop.
struct EventLoop {
  // Runs `task` on the UI thread; called from any thread.
  std::function<void(std::function<void()> task)> post;
  // Runs `task` on the UI thread once `delay` has passed; called from any thread.
  std::function<void(std::chrono::milliseconds delay, std::function<void()> task)> post_later;
  // Ends the event loop; called on the UI thread.
  std::function<void()> stop;
};

class DesktopApp final : public Shell {
 public:
  // How the host is started into `runtime`, subscribing `events` and
  // recording the start in `app` (`launch_host` in the application).
  using LaunchHost = std::function<void(HostRuntime& runtime, App& app, host::Subscription& events)>;

  // Builds the application and its host runtime over the platform
  // (`desktop_system_access`, `launch_host`); the host starts with `start`.
  explicit DesktopApp(EventLoop loop);
  // The same with the system and the host start given (fakes in tests).
  DesktopApp(EventLoop loop, SystemAccess system, LaunchHost launch);
  ~DesktopApp() override;
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  // What the shell builds its window and its tray with.
  WindowHooks window_hooks();
  TrayHooks tray_hooks();
  MenuHooks menu_hooks();

  // With the widgets built (on the UI thread): applies the stored settings,
  // starts the host and shows the window soon when something needs the user
  // (a missing permission, a host that did not start, no tray icon shown).
  // The widgets must outlive `shut_down`.
  // `notifier`, where the shell has one, shows the host's events as desktop
  // notifications.
  void start(AppWindow& window, AppTray& tray, AppNotifier* notifier = nullptr);

  // Once the event loop has ended: stops listening to the host and shuts it
  // down (its sessions stop their capture and release held input), then lets
  // go of the widgets. The shell destroys its widgets after this, then the
  // application. Idempotent.
  void shut_down();

  // How the process ends: the code `quit` was given, and whether `restart`
  // asked for the program to be started again.
  int exit_code() const { return exit_code_; }
  bool restart_requested() const { return restart_; }

  App& app() { return *app_; }

  // Shell: every call may come from any thread and is carried out on the UI
  // thread, in order.
  void show_window() override;
  void show_window_later(std::chrono::milliseconds delay) override;
  void hide_window() override;
  void toggle_window() override;
  void set_tray_text(const std::optional<std::string>& device_name) override;
  void emit(const std::string& name, const std::string& payload) override;
  void post(std::function<void()> task) override;
  void quit(int code) override;
  void restart() override;
  void set_taskbar_presence(bool shown) override;
  void notify(const Notice& notice) override;
  void withdraw_notice(const std::string& key) override;

 private:
  // Follows whether a tray host shows the icon: the window's kind and its
  // taskbar entry, and what the page is told.
  void tray_shown(bool shown);

  bool tray_registered() const { return tray_ != nullptr && tray_->registered(); }

  EventLoop loop_;
  LaunchHost launch_;
  std::unique_ptr<HostRuntime> runtime_;
  host::Subscription events_;
  std::unique_ptr<App> app_;
  // The widgets, on the UI thread only.
  AppWindow* window_ = nullptr;
  AppTray* tray_ = nullptr;
  AppNotifier* notifier_ = nullptr;
  bool taskbar_ = false;
  int exit_code_ = 0;
  bool restart_ = false;
};

}  // namespace corvel::desktop
