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
#include "corvel/app/usage.hpp"
#include "corvel/host/capture/display_helper.hpp"
#include "corvel/host/platform/platform.hpp"
#include "corvel/app/composition.hpp"
#include "corvel/app/launch.hpp"
#include "gtk/notifier.hpp"
#include "gtk/tray.hpp"
#include "gtk/window.hpp"

namespace corvel::desktop::gtk {
namespace {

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

// Runs `task` on the UI thread once `delay` has passed, from the main
// context's own timer.
void on_ui_later(std::chrono::milliseconds delay, std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The window as the application drives it: a pop-over placed under the tray
// icon where it was last clicked; without a tray an ordinary window, placed
// once and then left where the user puts it.
class PlacedWindow final : public AppWindow {
 public:
  PlacedWindow(MainWindow& window, const Tray& tray) : window_(window), tray_(tray) {}

  void show() override {
    if (!window_.popover() && placed_) {
      window_.show_at(std::nullopt);
      return;
    }
    window_.show_at(place_window(window_.placement(tray_.last_click())));
    placed_ = true;
  }
  void hide() override { window_.hide(); }
  bool visible() const override { return window_.visible(); }
  void emit(const std::string& name, const std::string& payload) override { window_.emit(name, payload); }
  void set_taskbar_presence(bool shown) override { window_.set_taskbar_presence(shown); }
  void set_tray_shown(bool shown) override {
    if (shown != window_.popover()) placed_ = false;
    window_.set_popover(shown);
  }

 private:
  MainWindow& window_;
  const Tray& tray_;
  bool placed_ = false;
};

// Everything the running application owns, built by the first activation.
struct Application {
  GtkApplication* gtk = nullptr;
  std::unique_ptr<DesktopApp> desktop;
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<Tray> tray;
  std::unique_ptr<PlacedWindow> placed;
  std::unique_ptr<Notifier> notifier;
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
    a.desktop->show_window();
    return;
  }
  a.built = true;
  g_application_hold(G_APPLICATION(gtk));  // runs on with the window hidden
  a.desktop = std::make_unique<DesktopApp>(
      EventLoop{on_ui, on_ui_later, [gtk] { g_application_quit(G_APPLICATION(gtk)); }});

  auto window = MainWindow::create(gtk, a.desktop->window_hooks());
  if (!window) return fail_build(a, std::move(window).error());
  a.window = std::move(*window);
  auto tray = Tray::create(a.desktop->tray_hooks());
  if (!tray) return fail_build(a, std::move(tray).error());
  a.tray = std::move(*tray);
  a.placed = std::make_unique<PlacedWindow>(*a.window, *a.tray);
  a.notifier = std::make_unique<Notifier>([&a] { a.desktop->show_window(); });
  a.desktop->start(*a.placed, *a.tray, a.notifier.get());
}

}  // namespace
}  // namespace corvel::desktop::gtk

int main(int argc, char** argv) {
  using namespace corvel;
  host::run_helper_if_requested(argc, argv);
  // Before the display: the usage text needs none.
  if (desktop::wants_usage(argc, argv)) {
    std::fputs(desktop::usage_text().c_str(), stdout);
    return 0;
  }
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
  // The window's own drawing needs no OpenGL (the page is drawn by WebKit's
  // web process): without this GDK loads the GL driver at start to choose
  // its visuals, which here costs about 20 MiB for an app that mostly sits
  // in the tray. Set for GTK's start only, so WebKit's processes keep theirs.
  const bool gl_chosen = std::getenv("GDK_GL") != nullptr;
  if (!gl_chosen) ::setenv("GDK_GL", "disable", 1);
  const gboolean display_opened = gtk_init_check(nullptr, nullptr);
  if (!gl_chosen) ::unsetenv("GDK_GL");
  if (display_opened == FALSE) {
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

  const bool restart = application.desktop && application.desktop->restart_requested();
  const int code = application.desktop ? application.desktop->exit_code() : status;
  if (application.desktop) application.desktop->shut_down();
  application.notifier.reset();
  application.placed.reset();
  application.tray.reset();
  application.window.reset();
  application.desktop.reset();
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
