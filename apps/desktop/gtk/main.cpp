// corvel: the desktop application on Linux. A GTK application with a tray
// icon and a pop-over window holding the page; the host service runs behind
// them on threads of its own. Launching it again while it runs shows the
// running one's window.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvel/core/log.hpp"
#include "corvel/core/system/memory.hpp"
#include "corvel/host/capture/display_helper.hpp"
#include "corvel/host/platform/platform.hpp"
#include "corvel/app/app.hpp"
#include "corvel/app/host_runtime.hpp"
#include "corvel/app/launch.hpp"
#include "gtk/tray.hpp"
#include "gtk/window.hpp"

namespace corvel::desktop::gtk {
namespace {

// How long after start-up the window shows itself when something needs the
// user (a missing permission, a host that did not start, no tray).
constexpr auto kFirstShowDelay = std::chrono::milliseconds(600);

auto logger() { return core::log::get("desktop"); }

// What the program says before it ends when the application cannot be built.
constexpr const char* kBuildFailedText = "error while building Corvel";

// Runs `task` on the UI thread (the default main context), from any thread.
void on_ui(std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

class GtkShell final : public Shell {
 public:
  explicit GtkShell(GApplication* app) : app_(app) {}

  void attach(MainWindow* window, Tray* tray) {
    window_ = window;
    tray_ = tray;
  }

  void show_window() override {
    on_ui([this] {
      if (window_ == nullptr) return;
      const std::optional<Point> click = tray_ != nullptr ? tray_->last_click() : std::nullopt;
      window_->show_at(place_window(window_->placement(click)));
    });
  }
  void show_window_later(std::chrono::milliseconds delay) override {
    auto* self = this;
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer data) -> gboolean {
          static_cast<GtkShell*>(data)->show_window();
          return G_SOURCE_REMOVE;
        },
        self, nullptr);
  }
  void hide_window() override {
    on_ui([this] {
      if (window_ != nullptr) window_->hide();
    });
  }
  void toggle_window() override {
    on_ui([this] {
      if (window_ == nullptr) return;
      if (window_->visible()) {
        window_->hide();
      } else {
        show_window();
      }
    });
  }
  void set_tray_text(const std::optional<std::string>& device_name) override {
    on_ui([this, text = tray_text(device_name)] {
      if (tray_ != nullptr) tray_->set_text(text.title, text.tooltip);
    });
  }
  void emit(const std::string& name, const std::string& payload) override {
    on_ui([this, name, payload] {
      if (window_ != nullptr) window_->emit(name, payload);
    });
  }
  void post(std::function<void()> task) override { on_ui(std::move(task)); }
  void quit(int code) override {
    on_ui([this, code] {
      exit_code_ = code;
      g_application_quit(app_);
    });
  }
  void restart() override {
    on_ui([this] {
      restart_ = true;
      g_application_quit(app_);
    });
  }
  void set_taskbar_presence(bool shown) override {
    on_ui([this, shown] {
      taskbar_ = shown;
      if (window_ != nullptr) window_->set_taskbar_presence(shown || !tray_registered());
    });
  }

  bool tray_registered() const { return tray_ != nullptr && tray_->registered(); }
  bool taskbar() const { return taskbar_; }
  int exit_code() const { return exit_code_; }
  bool restart_requested() const { return restart_; }

 private:
  GApplication* app_;
  MainWindow* window_ = nullptr;
  Tray* tray_ = nullptr;
  int exit_code_ = 0;
  bool restart_ = false;
  bool taskbar_ = false;
};

// Everything the running application owns, built by the first activation.
struct Application {
  GtkApplication* gtk = nullptr;
  std::unique_ptr<GtkShell> shell;
  std::unique_ptr<HostRuntime> runtime;
  std::unique_ptr<App> app;
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<Tray> tray;
  host::Subscription events;
  bool built = false;
  // Why building the application failed; the process then ends with it.
  std::optional<core::Error> build_error;
};

// Ends the first activation with `error`: the loop stops and main reports it.
void fail_build(Application& a, core::Error error) {
  a.build_error = std::move(error);
  g_application_quit(G_APPLICATION(a.gtk));
}

// The first activation builds the application; later ones (another launch of
// the program) show the window.
void activate(GtkApplication* gtk, gpointer data) {
  auto& a = *static_cast<Application*>(data);
  if (a.built) {
    a.shell->show_window();
    return;
  }
  a.built = true;
  g_application_hold(G_APPLICATION(gtk));  // runs on with the window hidden
  a.shell = std::make_unique<GtkShell>(G_APPLICATION(gtk));
  a.runtime = std::make_unique<HostRuntime>();
  a.app = std::make_unique<App>(*a.shell, desktop_system_access(),
                                [&a](App& app) { launch_host(*a.runtime, app, a.events); });
  App& app = *a.app;

  WindowHooks hooks;
  hooks.command = [&app](const std::string& name, const std::string& args) {
    return app.dispatch(name, args);
  };
  hooks.focus_gained = [&app] { app.focus_gained(); };
  hooks.focus_lost = [&a, &app] {
    // Without a tray the window is an ordinary one and stays up.
    if (a.shell->tray_registered()) app.focus_lost();
  };
  auto window = MainWindow::create(gtk, std::move(hooks));
  if (!window) return fail_build(a, std::move(window).error());
  a.window = std::move(*window);

  TrayHooks tray_hooks;
  tray_hooks.activate = [&a] { a.shell->toggle_window(); };
  tray_hooks.open = [&a] { a.shell->show_window(); };
  tray_hooks.disconnect = [&app] {
    if (auto host = running(app.state())) (*host)->disconnect();
  };
  tray_hooks.quit = [&a] { a.shell->quit(0); };
  tray_hooks.host_changed = [&a](bool present) {
    // No tray host: the window is a normal one with a taskbar entry.
    a.window->set_taskbar_presence(a.shell->taskbar() || !present);
  };
  auto tray = Tray::create(std::move(tray_hooks));
  if (!tray) return fail_build(a, std::move(tray).error());
  a.tray = std::move(*tray);
  a.shell->attach(a.window.get(), a.tray.get());

  const StoredSettings settings = app.load_settings();
  app.apply_dock_policy(settings.show_in_dock);
  if (auto awake = app.apply_keep_awake(settings.keep_awake); !awake) logger()->warn("{}", awake.error());
  {
    std::lock_guard lock(app.state().settings_lock);
    app.state().settings = settings;
  }
  launch_host(*a.runtime, app, a.events);

  const bool host_running = running(app.state()).ok();
  if (!host::screen_recording_granted() || !host::accessibility_granted() || !host_running) {
    a.shell->show_window_later(kFirstShowDelay);
  } else {
    // Without a tray host there is no other way in: show the window once it
    // is clear that none has accepted the icon.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(kFirstShowDelay.count()),
        [](gpointer self) -> gboolean {
          auto& running_app = *static_cast<Application*>(self);
          if (!running_app.shell->tray_registered()) running_app.shell->show_window();
          return G_SOURCE_REMOVE;
        },
        &a, nullptr);
  }
}

}  // namespace
}  // namespace corvel::desktop::gtk

int main(int argc, char** argv) {
  using namespace corvel;
  host::run_helper_if_requested(argc, argv);
  core::configure_allocator();
  core::log::init_or_exit(core::log::Target::Stdout);

  // --new-instance runs a copy of its own instead of showing the running one.
  bool new_instance = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::string_view(argv[i]) == "--new-instance") {
      new_instance = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  GApplicationFlags flags = new_instance ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
  desktop::gtk::Application application;
  application.gtk = gtk_application_new(desktop::kAppId.data(), flags);
  g_signal_connect(application.gtk, "activate", G_CALLBACK(desktop::gtk::activate), &application);
  // SIGINT and SIGTERM end the application like "Quit Corvel": the sessions
  // stop their capture and let go of the keys and buttons they hold.
  for (const int signal_number : {SIGINT, SIGTERM}) {
    g_unix_signal_add(
        signal_number,
        [](gpointer app) -> gboolean {
          g_application_quit(G_APPLICATION(app));
          return G_SOURCE_CONTINUE;
        },
        application.gtk);
  }
  // Building the application: the display, the application's name on the
  // session bus (or the running copy that holds it), then the first
  // activation's window and tray. Any failure ends the process.
  const auto build_failed = [](const core::Error& error) {
    std::fprintf(stderr, "%s: %s\n", desktop::gtk::kBuildFailedText, error.display().c_str());
    core::log::flush();
    return 1;
  };
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    g_object_unref(application.gtk);
    return build_failed(core::Error("cannot open the display"));
  }
  GError* register_error = nullptr;
  if (g_application_register(G_APPLICATION(application.gtk), nullptr, &register_error) == FALSE) {
    core::Error error(register_error != nullptr ? register_error->message : "unknown error");
    if (register_error != nullptr) g_error_free(register_error);
    g_object_unref(application.gtk);
    return build_failed(error.context("registering the application"));
  }
  const int status =
      g_application_run(G_APPLICATION(application.gtk), static_cast<int>(args.size()), args.data());

  const bool restart = application.shell && application.shell->restart_requested();
  const int code = application.shell ? application.shell->exit_code() : status;
  application.events.reset();
  if (application.runtime) application.runtime->shutdown(std::chrono::seconds(5));
  application.tray.reset();
  application.window.reset();
  application.app.reset();
  application.runtime.reset();
  g_object_unref(application.gtk);
  if (application.build_error) return build_failed(*application.build_error);
  core::log::flush();
  if (restart) {
    ::execv("/proc/self/exe", argv);
    std::perror("restarting Corvel");
    return 1;
  }
  return status != 0 ? status : code;
}
