// Corvel.app: the desktop application on macOS. An accessory application
// (no Dock icon unless "Show in Dock" is on) with a status item and a
// pop-over panel holding the page; the host service runs behind them on
// threads of its own. Every other thread reaches AppKit through the main
// dispatch queue.
#import <AppKit/AppKit.h>
#include <mach-o/dyld.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvel/core/log.hpp"
#include "corvel/core/system/memory.hpp"
#include "corvel/host/capture/display_helper.hpp"
#include "corvel/host/platform/platform.hpp"
#include "corvel/app/app.hpp"
#include "desktop/cocoa.hpp"
#include "corvel/app/host_runtime.hpp"
#include "corvel/app/launch.hpp"
#include "macos/tray.hpp"
#include "macos/window.hpp"

namespace corvel::desktop::macos {
namespace {

// How long after start-up the window shows itself when something needs the
// user (a missing permission, a host that did not start).
constexpr auto kFirstShowDelay = std::chrono::milliseconds(600);

auto logger() { return core::log::get("desktop"); }

// Runs `task` on the main thread, from any thread.
void on_main(std::function<void()> task) {
  dispatch_async(dispatch_get_main_queue(), ^{
    task();
  });
}

// Ends `[NSApp run]`: stop takes effect once the loop handles an event, so
// one is posted.
void stop_event_loop() {
  [NSApp stop:nil];
  NSEvent* wake = [NSEvent otherEventWithType:NSEventTypeApplicationDefined
                                     location:NSZeroPoint
                                modifierFlags:0
                                    timestamp:0
                                 windowNumber:0
                                      context:nil
                                      subtype:0
                                        data1:0
                                        data2:0];
  [NSApp postEvent:wake atStart:YES];
}

class MacShell final : public Shell {
 public:
  void attach(MainWindow* window, Tray* tray) {
    window_ = window;
    tray_ = tray;
  }

  void show_window() override {
    on_main([this] {
      if (window_ == nullptr) return;
      [NSApp unhide:nil];
      NSScreen* primary = NSScreen.screens.firstObject;
      std::optional<CocoaPoint> at;
      if (primary != nil) {
        const NSRect frame = primary.frame;
        const CocoaRect screen{frame.origin.x, frame.origin.y, frame.size.width, frame.size.height};
        const double scale = window_->scale() > 0 ? window_->scale() : 1.0;
        const std::optional<CocoaRect> icon = tray_ != nullptr ? tray_->icon_rect() : std::nullopt;
        if (auto pixels = place_window(cocoa_placement_input(screen, scale, window_->width(), icon))) {
          at = cocoa_top_left(*pixels, scale, screen);
        }
      }
      window_->show_at(at);
    });
  }
  void show_window_later(std::chrono::milliseconds delay) override {
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, std::chrono::nanoseconds(delay).count()),
                   dispatch_get_main_queue(), ^{
                     show_window();
                   });
  }
  void hide_window() override {
    on_main([this] {
      if (window_ != nullptr) window_->hide();
    });
  }
  void toggle_window() override {
    on_main([this] {
      if (window_ == nullptr) return;
      if (window_->visible()) {
        window_->hide();
      } else {
        show_window();
      }
    });
  }
  void set_tray_text(const std::optional<std::string>& device_name) override {
    on_main([this, text = tray_text(device_name)] {
      if (tray_ != nullptr) tray_->set_text(text.title, text.tooltip);
    });
  }
  void emit(const std::string& name, const std::string& payload) override {
    on_main([this, name, payload] {
      if (window_ != nullptr) window_->emit(name, payload);
    });
  }
  void post(std::function<void()> task) override { on_main(std::move(task)); }
  void quit(int code) override {
    on_main([this, code] {
      exit_code_ = code;
      stop_event_loop();
    });
  }
  void restart() override {
    on_main([this] {
      restart_ = true;
      stop_event_loop();
    });
  }
  // Regular (a Dock icon and a menu bar of its own) or accessory (the menu
  // bar's status item only).
  void set_taskbar_presence(bool shown) override {
    on_main([shown] {
      [NSApp setActivationPolicy:shown ? NSApplicationActivationPolicyRegular
                                       : NSApplicationActivationPolicyAccessory];
    });
  }

  int exit_code() const { return exit_code_; }
  bool restart_requested() const { return restart_; }

 private:
  MainWindow* window_ = nullptr;
  Tray* tray_ = nullptr;
  int exit_code_ = 0;
  bool restart_ = false;
};

// Everything the running application owns.
struct Application {
  std::unique_ptr<MacShell> shell;
  std::unique_ptr<HostRuntime> runtime;
  std::unique_ptr<App> app;
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<Tray> tray;
  host::Subscription events;
  std::vector<dispatch_source_t> signals;
};

// The page's folder and the bridge script: inside the bundle's resources, or
// the page from CORVEL_PAGE_DIR while working on it.
NSURL* page_folder() {
  if (const char* dir = std::getenv("CORVEL_PAGE_DIR"); dir != nullptr && *dir != '\0') {
    return [NSURL fileURLWithPath:[NSString stringWithUTF8String:dir] isDirectory:YES];
  }
  return [NSBundle.mainBundle.resourceURL URLByAppendingPathComponent:@"page" isDirectory:YES];
}

NSString* bridge_script() {
  NSURL* url = [NSBundle.mainBundle URLForResource:@"bridge" withExtension:@"js"];
  NSString* text = url != nil ? [NSString stringWithContentsOfURL:url encoding:NSUTF8StringEncoding error:nil] : nil;
  if (text == nil) logger()->error("the bridge script is missing from the application bundle");
  return text != nil ? text : @"";
}

void build(Application& a) {
  a.shell = std::make_unique<MacShell>();
  a.runtime = std::make_unique<HostRuntime>();
  a.app = std::make_unique<App>(*a.shell, desktop_system_access(),
                                [&a](App& app) { launch_host(*a.runtime, app, a.events); });
  App& app = *a.app;

  WindowHooks hooks;
  hooks.command = [&app](const std::string& name, const std::string& args) { return app.dispatch(name, args); };
  hooks.focus_gained = [&app] { app.focus_gained(); };
  hooks.focus_lost = [&app] { app.focus_lost(); };
  a.window = std::make_unique<MainWindow>(std::move(hooks), page_folder(), bridge_script());

  TrayHooks tray_hooks;
  tray_hooks.activate = [&a] { a.shell->toggle_window(); };
  tray_hooks.open = [&a] { a.shell->show_window(); };
  tray_hooks.disconnect = [&app] {
    if (auto host = running(app.state())) (*host)->disconnect();
  };
  tray_hooks.quit = [&a] { a.shell->quit(0); };
  a.tray = std::make_unique<Tray>(std::move(tray_hooks));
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
  }
}

// SIGINT and SIGTERM end the application like "Quit Corvel": the sessions
// stop their capture and let go of the keys and buttons they hold.
void watch_signals(Application& a) {
  for (const int number : {SIGINT, SIGTERM}) {
    std::signal(number, SIG_IGN);
    dispatch_source_t source =
        dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, static_cast<uintptr_t>(number), 0, dispatch_get_main_queue());
    Application* self = &a;
    dispatch_source_set_event_handler(source, ^{
      if (self->shell) self->shell->quit(0);
    });
    dispatch_resume(source);
    a.signals.push_back(source);
  }
}

// Lets go of everything in order: the host first (its sessions stop their
// capture and release held input), then the window and the tray. Idempotent.
void shut_down(Application& a) {
  a.events.reset();
  if (a.runtime) a.runtime->shutdown(std::chrono::seconds(5));
  a.tray.reset();
  a.window.reset();
  a.app.reset();
  a.runtime.reset();
}

std::string executable_path() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return {};
  path.resize(std::strlen(path.c_str()));
  return path;
}

}  // namespace
}  // namespace corvel::desktop::macos

// Re-opening the application (its Dock icon clicked, or launched again while
// it runs) shows the window.
@interface CorvelAppDelegate : NSObject <NSApplicationDelegate>
@property(nonatomic) corvel::desktop::macos::Application* application;
@end

@implementation CorvelAppDelegate
- (void)applicationDidFinishLaunching:(NSNotification*)notification {
  (void)notification;
  corvel::desktop::macos::build(*self.application);
}
- (BOOL)applicationShouldHandleReopen:(NSApplication*)sender hasVisibleWindows:(BOOL)visible {
  (void)sender;
  (void)visible;
  if (self.application->shell) self.application->shell->show_window();
  return NO;
}
// The system ends the application (logging out, shutting down): AppKit
// exits the process after this returns.
- (void)applicationWillTerminate:(NSNotification*)notification {
  (void)notification;
  corvel::desktop::macos::shut_down(*self.application);
  corvel::core::log::flush();
}
@end

int main(int argc, char** argv) {
  using namespace corvel;
  host::run_helper_if_requested(argc, argv);
  core::configure_allocator();
  core::log::init_or_exit(core::log::Target::Stdout);

  desktop::macos::Application application;
  bool restart = false;
  int code = 0;
  @autoreleasepool {
    NSApplication* app = NSApplication.sharedApplication;
    CorvelAppDelegate* delegate = [[CorvelAppDelegate alloc] init];
    delegate.application = &application;
    app.delegate = delegate;
    [app setActivationPolicy:NSApplicationActivationPolicyAccessory];
    desktop::macos::watch_signals(application);
    [app run];

    restart = application.shell && application.shell->restart_requested();
    code = application.shell ? application.shell->exit_code() : 0;
    desktop::macos::shut_down(application);
    app.delegate = nil;
  }
  core::log::flush();
  if (restart) {
    const std::string self = desktop::macos::executable_path();
    ::execv(self.c_str(), argv);
    std::perror("restarting Corvel");
    return 1;
  }
  return code;
}
