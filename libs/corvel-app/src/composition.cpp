#include "corvel/app/composition.hpp"

#include <mutex>
#include <utility>

#include "corvel/app/launch.hpp"
#include "corvel/app/settings.hpp"
#include "corvel/core/log.hpp"

namespace corvel::desktop {

namespace {

// How long after start-up the window shows itself when something needs the
// user (a missing permission, a host that did not start, no tray).
constexpr auto kFirstShowDelay = std::chrono::milliseconds(600);

auto logger() { return core::log::get("desktop"); }

}  // namespace

DesktopApp::DesktopApp(EventLoop loop) : DesktopApp(std::move(loop), desktop_system_access(), launch_host) {}

DesktopApp::DesktopApp(EventLoop loop, SystemAccess system, LaunchHost launch)
    : loop_(std::move(loop)), launch_(std::move(launch)), runtime_(std::make_unique<HostRuntime>()) {
  app_ =
      std::make_unique<App>(*this, std::move(system), [this](App& app) { launch_(*runtime_, app, events_); });
}

DesktopApp::~DesktopApp() { shut_down(); }

WindowHooks DesktopApp::window_hooks() {
  WindowHooks hooks;
  hooks.command = [this](const std::string& name, const std::string& args) {
    return app_->dispatch(name, args);
  };
  hooks.focus_gained = [this] { app_->focus_gained(); };
  hooks.focus_lost = [this] {
    // Without a tray icon the window is an ordinary one and stays up.
    if (tray_registered()) app_->focus_lost();
  };
  return hooks;
}

MenuHooks DesktopApp::menu_hooks() {
  MenuHooks hooks;
  hooks.quit = [this] { quit(0); };
  hooks.close = [this] { hide_window(); };
  return hooks;
}

TrayHooks DesktopApp::tray_hooks() {
  TrayHooks hooks;
  hooks.activate = [this] { toggle_window(); };
  hooks.open = [this] { show_window(); };
  hooks.disconnect = [this] {
    if (auto host = running(app_->state())) (*host)->disconnect();
  };
  hooks.quit = [this] { quit(0); };
  hooks.host_changed = [this](bool present) { tray_shown(present); };
  return hooks;
}

void DesktopApp::tray_shown(bool shown) {
  app_->state().tray_shown = shown;
  if (window_ == nullptr) return;
  // No tray host: the window is an ordinary one with a taskbar entry.
  window_->set_tray_shown(shown);
  window_->set_taskbar_presence(taskbar_ || !shown);
}

void DesktopApp::start(AppWindow& window, AppTray& tray, AppNotifier* notifier) {
  window_ = &window;
  tray_ = &tray;
  notifier_ = notifier;
  App& app = *app_;
  const bool first_start = app.claim_first_start();
  tray_shown(tray.registered());
  const StoredSettings settings = app.load_settings();
  app.apply_dock_policy(settings.show_in_dock);
  if (auto awake = app.apply_keep_awake(settings.keep_awake); !awake) logger()->warn("{}", awake.error());
  {
    std::lock_guard lock(app.state().settings_lock);
    app.state().settings = settings;
  }
  launch_(*runtime_, app, events_);

  const bool host_running = running(app.state()).ok();
  if (first_start) {
    logger()->info("first start: showing the window");
    show_window_later(kFirstShowDelay);
  } else if (!app.system().screen_recording_granted() || !app.system().accessibility_granted() || !host_running) {
    show_window_later(kFirstShowDelay);
  } else {
    // Without a tray host there is no other way in: show the window once it
    // is clear that none has accepted the icon.
    loop_.post_later(kFirstShowDelay, [this] {
      if (!tray_registered()) show_window();
    });
  }
}

void DesktopApp::shut_down() {
  events_.reset();
  if (runtime_) runtime_->shutdown(std::chrono::seconds(5));
  window_ = nullptr;
  tray_ = nullptr;
  notifier_ = nullptr;
}

void DesktopApp::show_window() {
  loop_.post([this] {
    if (window_ != nullptr) window_->show();
  });
}

void DesktopApp::show_window_later(std::chrono::milliseconds delay) {
  loop_.post_later(delay, [this] { show_window(); });
}

void DesktopApp::hide_window() {
  loop_.post([this] {
    if (window_ != nullptr) window_->hide();
  });
}

void DesktopApp::toggle_window() {
  loop_.post([this] {
    if (window_ == nullptr) return;
    if (window_->visible()) {
      window_->hide();
    } else {
      show_window();
    }
  });
}

void DesktopApp::set_tray_text(const std::optional<std::string>& device_name) {
  loop_.post([this, text = tray_text(device_name), connected = device_name.has_value()] {
    if (tray_ == nullptr) return;
    tray_->set_text(text.title, text.tooltip);
    tray_->set_connected(connected);
  });
}

void DesktopApp::notify(const Notice& notice) {
  loop_.post([this, notice] {
    if (notifier_ != nullptr) notifier_->notify(notice);
  });
}

void DesktopApp::withdraw_notice(const std::string& key) {
  loop_.post([this, key] {
    if (notifier_ != nullptr) notifier_->withdraw(key);
  });
}

void DesktopApp::emit(const std::string& name, const std::string& payload) {
  loop_.post([this, name, payload] {
    if (window_ != nullptr) window_->emit(name, payload);
  });
}

void DesktopApp::post(std::function<void()> task) { loop_.post(std::move(task)); }

void DesktopApp::quit(int code) {
  loop_.post([this, code] {
    exit_code_ = code;
    loop_.stop();
  });
}

void DesktopApp::restart() {
  loop_.post([this] {
    restart_ = true;
    loop_.stop();
  });
}

void DesktopApp::set_taskbar_presence(bool shown) {
  loop_.post([this, shown] {
    taskbar_ = shown;
    if (window_ != nullptr) window_->set_taskbar_presence(shown || !tray_registered());
  });
}

}  // namespace corvel::desktop
