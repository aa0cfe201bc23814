#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "corvel/core/log.hpp"
#include "corvel/host/api/host_json.hpp"
#include "corvel/app/shell.hpp"
#include "frontend/frontend.hpp"

namespace corvel::host_cli {
namespace {

namespace host = corvel::host;

// The desktop application's shell without a window: the page's events become
// output lines, and a quit is handed to the program once its command has been
// answered. Everything that concerns the window or the tray has nothing to do.
class HeadlessShell final : public desktop::Shell {
 public:
  explicit HeadlessShell(std::function<void(std::string_view)> write) : write_(std::move(write)) {}

  void show_window() override {}
  void show_window_later(std::chrono::milliseconds) override {}
  void hide_window() override {}
  void toggle_window() override {}
  void set_tray_text(const std::optional<std::string>&) override {}
  void emit(const std::string& name, const std::string& payload) override {
    if (name == "host-event") write_(payload + "\n");
  }
  void post(std::function<void()> task) override { task(); }
  void quit(int) override { quit_requested_ = true; }
  void restart() override {}
  void set_taskbar_presence(bool) override {}

  // Whether a command asked to quit since the last call.
  bool take_quit() { return std::exchange(quit_requested_, false); }

 private:
  std::function<void(std::string_view)> write_;
  bool quit_requested_ = false;
};

bool runs_headless(std::string_view name) {
  return std::find(std::begin(kJsonCommands), std::end(kJsonCommands), name) != std::end(kJsonCommands);
}

// The commands that change the window or restart the application.
bool needs_window(std::string_view name) {
  return name == "set_show_in_dock" || name == "set_open_at_login" || name == "restart_app";
}

class JsonFrontend final : public Frontend {
 public:
  JsonFrontend(FrontendContext context, desktop::SystemAccess system)
      : Frontend(std::move(context)),
        shell_([write = context_.write](std::string_view text) { write(text); }),
        app_(shell_, std::move(system), [](desktop::App&) {}) {
    // The host runs for as long as this front-end: the program started it
    // first and shuts it down after closing the front-end.
    app_.host_started(std::shared_ptr<host::HostControl>(std::shared_ptr<void>(), &context_.host));
    const desktop::StoredSettings settings = app_.load_settings();
    if (auto awake = app_.apply_keep_awake(settings.keep_awake); !awake) {
      core::log::get("host-cli")->warn("not keeping the computer awake: {}", awake.error());
    }
    std::lock_guard lock(app_.state().settings_lock);
    app_.state().settings = settings;
  }

  void start(std::string_view ip, std::uint16_t port) override { line(host::listening_line(ip, port)); }

  void on_event(const host::HostEvent& event) override { app_.forward_event(event); }

  void on_line(std::string text) override {
    if (closed_) return;
    if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; })) return;
    auto command = host::parse_command_line(text);
    if (!command) {
      line(host::error_line(command.error().display()));
      return;
    }
    std::string name = std::move(command->name);
    if (name == "devices") {
      // The older spelling: the paired devices alone.
      auto devices = context_.host.devices();
      line(devices ? host::ok_line(host::device_views(*devices))
                   : host::error_line(devices.error().display()));
      return;
    }
    if (name == "quit") name = "quit_app";
    if (needs_window(name)) {
      line(host::error_line(fmt::format("command {} needs the desktop application", host::compact(name))));
      return;
    }
    if (!runs_headless(name)) {
      line(host::error_line(fmt::format("unknown command {}", host::compact(name))));
      return;
    }
    const desktop::CommandAnswer answer = app_.dispatch(name, host::compact(command->arguments));
    line(answer.ok ? "{\"ok\":" + answer.text + "}" : host::error_line(answer.text));
    if (shell_.take_quit()) context_.quit();
  }

  void on_input_end() override {
    if (!closed_) context_.quit();
  }

  bool fit_to_device() const override {
    std::lock_guard lock(app_.state().settings_lock);
    return app_.state().settings.fit_to_iphone;
  }

 private:
  HeadlessShell shell_;
  mutable desktop::App app_;
};

}  // namespace

std::unique_ptr<Frontend> make_json_frontend(FrontendContext context, desktop::SystemAccess system) {
  return std::make_unique<JsonFrontend>(std::move(context), std::move(system));
}

}  // namespace corvel::host_cli
