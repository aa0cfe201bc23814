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
#include "corvel/app/composition.hpp"
#include "corvel/app/launch.hpp"
#include "desktop/cocoa.hpp"
#include "macos/tray.hpp"
#include "macos/window.hpp"

namespace corvel::desktop::macos {
namespace {

auto logger() { return core::log::get("desktop"); }

// Runs `task` on the main thread, from any thread.
void on_main(std::function<void()> task) {
  dispatch_async(dispatch_get_main_queue(), ^{
    task();
  });
}

// Runs `task` on the main thread once `delay` has passed, from any thread.
void on_main_later(std::chrono::milliseconds delay, std::function<void()> task) {
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, std::chrono::nanoseconds(delay).count()),
                 dispatch_get_main_queue(), ^{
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

// The window as the application drives it: placed under the status item, and
// the application's Dock presence as its taskbar presence.
class PlacedWindow final : public AppWindow {
 public:
  PlacedWindow(MainWindow& window, const Tray& tray) : window_(window), tray_(tray) {}

  void show() override {
    [NSApp unhide:nil];
    NSScreen* primary = NSScreen.screens.firstObject;
    std::optional<CocoaPoint> at;
    if (primary != nil) {
      const NSRect frame = primary.frame;
      const CocoaRect screen{frame.origin.x, frame.origin.y, frame.size.width, frame.size.height};
      const double scale = window_.scale() > 0 ? window_.scale() : 1.0;
      const std::optional<CocoaRect> icon = tray_.icon_rect();
      if (auto pixels = place_window(cocoa_placement_input(screen, scale, window_.width(), icon))) {
        at = cocoa_top_left(*pixels, scale, screen);
      }
    }
    window_.show_at(at);
  }
  void hide() override { window_.hide(); }
  bool visible() const override { return window_.visible(); }
  void emit(const std::string& name, const std::string& payload) override { window_.emit(name, payload); }
  // Regular (a Dock icon and a menu bar of its own) or accessory (the menu
  // bar's status item only).
  void set_taskbar_presence(bool shown) override {
    [NSApp setActivationPolicy:shown ? NSApplicationActivationPolicyRegular
                                     : NSApplicationActivationPolicyAccessory];
  }

 private:
  MainWindow& window_;
  const Tray& tray_;
};

// Everything the running application owns.
struct Application {
  std::unique_ptr<DesktopApp> desktop;
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<Tray> tray;
  std::unique_ptr<PlacedWindow> placed;
  std::vector<dispatch_source_t> signals;
  id menu_target = nil;  // the main menu's items' target (menu items do not retain theirs)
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
  a.desktop = std::make_unique<DesktopApp>(EventLoop{on_main, on_main_later, stop_event_loop});
  a.window = std::make_unique<MainWindow>(a.desktop->window_hooks(), page_folder(), bridge_script());
  a.tray = std::make_unique<Tray>(a.desktop->tray_hooks());
  a.placed = std::make_unique<PlacedWindow>(*a.window, *a.tray);
  a.desktop->start(*a.placed, *a.tray);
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
      if (self->desktop) self->desktop->quit(0);
    });
    dispatch_resume(source);
    a.signals.push_back(source);
  }
}

// Lets go of everything in order: the host first (its sessions stop their
// capture and release held input), then the window and the tray. Idempotent.
void shut_down(Application& a) {
  if (a.desktop) a.desktop->shut_down();
  NSApp.mainMenu = nil;
  a.menu_target = nil;
  a.placed.reset();
  a.tray.reset();
  a.window.reset();
  a.desktop.reset();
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

// The main menu's items: Quit ends the application as the tray's Quit does,
// Close hides the window.
@interface CorvelMenuTarget : NSObject
@property(nonatomic) corvel::desktop::MenuHooks hooks;
@end

@implementation CorvelMenuTarget
- (void)quitApplication:(id)sender {
  (void)sender;
  if (self.hooks.quit) self.hooks.quit();
}
- (void)closeWindow:(id)sender {
  (void)sender;
  if (self.hooks.close) self.hooks.close();
}
@end

namespace corvel::desktop::macos {
namespace {

NSMenuItem* menu_item(NSString* title, SEL action, NSString* key, id target) {
  NSMenuItem* item = [[NSMenuItem alloc] initWithTitle:title action:action keyEquivalent:key];
  item.target = target;  // the key equivalents take the Command modifier by default
  return item;
}

// The menu bar shown while the application is regular ("Show in Dock"): the
// application menu with Quit Corvel (⌘Q), and the Window menu with Close (⌘W).
void install_main_menu(Application& a) {
  CorvelMenuTarget* target = [[CorvelMenuTarget alloc] init];
  target.hooks = a.desktop->menu_hooks();
  a.menu_target = target;

  NSMenu* application_menu = [[NSMenu alloc] initWithTitle:@"Corvel"];
  [application_menu addItem:menu_item(@"Quit Corvel", @selector(quitApplication:), @"q", target)];
  NSMenu* window_menu = [[NSMenu alloc] initWithTitle:@"Window"];
  [window_menu addItem:menu_item(@"Close", @selector(closeWindow:), @"w", target)];

  NSMenu* bar = [[NSMenu alloc] initWithTitle:@""];
  for (NSMenu* submenu in @[ application_menu, window_menu ]) {
    NSMenuItem* holder = [[NSMenuItem alloc] initWithTitle:submenu.title action:nil keyEquivalent:@""];
    holder.submenu = submenu;
    [bar addItem:holder];
  }
  NSApp.mainMenu = bar;
  NSApp.windowsMenu = window_menu;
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
  corvel::desktop::macos::install_main_menu(*self.application);
}
- (BOOL)applicationShouldHandleReopen:(NSApplication*)sender hasVisibleWindows:(BOOL)visible {
  (void)sender;
  (void)visible;
  if (self.application->desktop) self.application->desktop->show_window();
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

    restart = application.desktop && application.desktop->restart_requested();
    code = application.desktop ? application.desktop->exit_code() : 0;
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
