// The desktop application as both shells run it: the first showing of the
// window, focus and taskbar rules that depend on the tray icon, the tray's
// menu, quit and restart, with fakes for the event loop, the widgets, the
// system and the host.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvel/app/composition.hpp"

namespace corvel::desktop {
namespace {

class FakeWindow final : public AppWindow {
 public:
  std::vector<std::string> calls;
  bool shown = false;

  void show() override {
    calls.push_back("show");
    shown = true;
  }
  void hide() override {
    calls.push_back("hide");
    shown = false;
  }
  bool visible() const override { return shown; }
  void emit(const std::string& name, const std::string&) override { calls.push_back("emit " + name); }
  void set_taskbar_presence(bool on) override { calls.push_back(on ? "taskbar on" : "taskbar off"); }
  void set_tray_shown(bool on) override { popover.push_back(on); }
  std::vector<bool> popover;  // each set_tray_shown
};

class FakeTray final : public AppTray {
 public:
  explicit FakeTray(bool shown) : shown_(shown) {}
  std::vector<std::string> texts;

  void set_text(const std::string& title, const std::string& tooltip) override {
    texts.push_back("[" + title + "] [" + tooltip + "]");
  }
  bool registered() const override { return shown_; }
  void set_connected(bool connected) override { icons.push_back(connected ? "connected" : "waiting"); }
  std::vector<std::string> icons;

 private:
  bool shown_;
};

class FakeNotifier final : public AppNotifier {
 public:
  std::vector<std::string> calls;
  void notify(const Notice& notice) override {
    calls.push_back(notice.key + ": " + notice.title + " | " + notice.body + (notice.opens_window ? " [open]" : ""));
  }
  void withdraw(const std::string& key) override { calls.push_back("withdraw " + key); }
};

class FakeHost final : public host::HostControl {
 public:
  int disconnects = 0;

  host::Subscription subscribe(host::HostEventHandler) override { return {}; }
  core::Result<std::vector<host::PairedDevice>> devices() const override {
    return std::vector<host::PairedDevice>{};
  }
  core::PairingOffer create_offer(std::vector<std::string>) override { return {}; }
  void respond_to_pairing(std::uint64_t, bool) override {}
  core::Result<void> revoke_device(std::string_view) override { return {}; }
  void disconnect() override { ++disconnects; }
};

// What the composition is given and what it did, for one test case.
struct Rig {
  bool screen_recording = true;
  bool accessibility = true;
  bool host_starts = true;
  bool tray_shown = true;
  bool first_start = false;  // no settings file yet
};

class Composition {
 public:
  explicit Composition(const Rig& rig) : tray(rig.tray_shown) {
    dir_ = std::filesystem::temp_directory_path() /
           ("corvel-composition-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    if (!rig.first_start) {
      std::filesystem::create_directories(dir_);
      std::ofstream(dir_ / "settings.json") << "{}";
    }
    SystemAccess system;
    system.addresses = [] { return std::vector<std::string>{"192.168.1.20"}; };
    system.screen_recording_granted = [granted = rig.screen_recording] { return granted; };
    system.accessibility_granted = [granted = rig.accessibility] { return granted; };
    system.data_dir = [this]() -> core::Result<std::filesystem::path> { return dir_; };
    EventLoop loop;
    // The test runs on the UI thread: posted work runs at once, timers when
    // the test fires them.
    loop.post = [](std::function<void()> task) { task(); };
    loop.post_later = [this](std::chrono::milliseconds delay, std::function<void()> task) {
      timers.emplace_back(delay, std::move(task));
    };
    loop.stop = [this] { ++stops; };
    app = std::make_unique<DesktopApp>(
        std::move(loop), std::move(system),
        [this, starts = rig.host_starts](HostRuntime&, App& started, host::Subscription&) {
          if (starts) {
            started.host_started(host);
          } else {
            started.host_failed(core::Error("address in use"));
          }
        });
  }
  ~Composition() {
    app.reset();
    std::filesystem::remove_all(dir_);
  }

  // Fires the timers in the order they were set, and those they set.
  std::vector<std::chrono::milliseconds> fire_timers() {
    std::vector<std::chrono::milliseconds> delays;
    while (!timers.empty()) {
      auto [delay, task] = std::move(timers.front());
      timers.erase(timers.begin());
      delays.push_back(delay);
      task();
    }
    return delays;
  }

  FakeWindow window;
  FakeTray tray;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
  int stops = 0;
  std::unique_ptr<DesktopApp> app;

 private:
  std::filesystem::path dir_;
};

int count(const std::vector<std::string>& calls, const std::string& call) {
  return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

TEST(CompositionTest, TheWindowShowsAtStartOnlyWhenSomethingNeedsTheUser) {
  struct Case {
    const char* name;
    Rig rig;
    bool shown;
  };
  const Case cases[] = {
      {"nothing missing", Rig{}, false},
      {"no tray icon", Rig{.tray_shown = false}, true},
      {"no screen recording", Rig{.screen_recording = false}, true},
      {"no accessibility", Rig{.accessibility = false}, true},
      {"the host did not start", Rig{.host_starts = false}, true},
      {"the first start", Rig{.first_start = true}, true},
  };
  for (const Case& c : cases) {
    Composition composition(c.rig);
    composition.app->start(composition.window, composition.tray);
    EXPECT_EQ(count(composition.window.calls, "show"), 0) << c.name;
    const auto delays = composition.fire_timers();
    ASSERT_FALSE(delays.empty()) << c.name;
    EXPECT_EQ(delays.front(), std::chrono::milliseconds(600)) << c.name;
    EXPECT_EQ(count(composition.window.calls, "show"), c.shown ? 1 : 0) << c.name;
    EXPECT_EQ(running(composition.app->app().state()).ok(), c.rig.host_starts) << c.name;
  }
  // The first start leaves the settings file behind: the next start is not one.
  Composition first(Rig{.first_start = true});
  first.app->start(first.window, first.tray);
  EXPECT_FALSE(first.app->app().claim_first_start());
}

TEST(CompositionTest, FocusLossHidesTheWindowOnlyBesideATrayIcon) {
  for (const bool tray_shown : {true, false}) {
    Composition composition(Rig{.tray_shown = tray_shown});
    composition.app->start(composition.window, composition.tray);
    const WindowHooks hooks = composition.app->window_hooks();
    hooks.focus_gained();
    hooks.focus_lost();
    EXPECT_EQ(count(composition.window.calls, "hide"), tray_shown ? 1 : 0) << tray_shown;
  }
}

TEST(CompositionTest, TaskbarPresenceFollowsTheSettingAndTheTrayHost) {
  Composition composition(Rig{});
  composition.app->start(composition.window, composition.tray);
  // The stored setting (off) with a tray icon shown.
  EXPECT_EQ(composition.window.calls.front(), "taskbar off");
  const TrayHooks hooks = composition.app->tray_hooks();
  composition.window.calls.clear();
  hooks.host_changed(false);  // no tray host: the window needs a taskbar entry
  hooks.host_changed(true);
  composition.app->set_taskbar_presence(true);
  hooks.host_changed(true);  // the setting keeps it
  EXPECT_EQ(composition.window.calls,
            (std::vector<std::string>{"taskbar on", "taskbar off", "taskbar on", "taskbar on"}));

  // The window is a pop-over while a tray shows the icon, else an ordinary
  // one, and the page is told which.
  EXPECT_EQ(composition.window.popover, (std::vector<bool>{true, false, true, true}));
  EXPECT_TRUE(composition.app->app().state().tray_shown);

  Composition without_tray(Rig{.tray_shown = false});
  without_tray.app->start(without_tray.window, without_tray.tray);
  EXPECT_EQ(without_tray.window.calls.front(), "taskbar on");
  EXPECT_EQ(without_tray.window.popover, (std::vector<bool>{false}));
  EXPECT_FALSE(without_tray.app->app().state().tray_shown);
}

TEST(CompositionTest, HostEventsBecomeNotificationsAndTheTrayIcon) {
  Composition composition(Rig{});
  FakeNotifier notifier;
  composition.app->start(composition.window, composition.tray, &notifier);
  App& app = composition.app->app();
  app.forward_event(host::HostEvent::PairRequest{7, "Anna's iPad", "042917"});
  app.forward_event(host::HostEvent::PairRequestEnded{7});
  app.forward_event(host::HostEvent::SessionStarted{"Anna's iPad"});
  app.forward_event(host::HostEvent::SessionEnded{});
  EXPECT_EQ(notifier.calls,
            (std::vector<std::string>{
                "pair: Anna's iPad wants to connect | Open Corvel to approve it if your device shows the code "
                "042917. [open]",
                "withdraw pair",
                "session: Anna's iPad is controlling this computer | It can see this computer's screen and send "
                "input to it.",
                "session: Anna's iPad disconnected | It no longer sees this computer's screen."}));
  EXPECT_EQ(composition.tray.icons, (std::vector<std::string>{"connected", "waiting"}));

  // Once shut down, nothing reaches the notifier.
  composition.app->shut_down();
  app.forward_event(host::HostEvent::SessionStarted{"Anna's iPad"});
  EXPECT_EQ(notifier.calls.size(), 4u);
}

TEST(CompositionTest, TheTrayTogglesShowsDisconnectsAndNamesTheDevice) {
  Composition composition(Rig{});
  composition.app->start(composition.window, composition.tray);
  composition.window.calls.clear();
  const TrayHooks hooks = composition.app->tray_hooks();
  hooks.activate();
  hooks.activate();
  hooks.open();
  EXPECT_EQ(composition.window.calls, (std::vector<std::string>{"show", "hide", "show"}));
  hooks.disconnect();
  EXPECT_EQ(composition.host->disconnects, 1);
  composition.app->set_tray_text("Anna's iPad");
  composition.app->set_tray_text(std::nullopt);
  EXPECT_EQ(composition.tray.texts, (std::vector<std::string>{"[Controlling] [Corvel: Anna's iPad connected]",
                                                              "[] [Corvel: Waiting]"}));
}

TEST(CompositionTest, TheMenuClosesTheWindowAndQuitsLikeTheTray) {
  Composition composition(Rig{});
  composition.app->start(composition.window, composition.tray);
  composition.app->show_window();
  composition.window.calls.clear();
  const MenuHooks hooks = composition.app->menu_hooks();
  hooks.close();
  EXPECT_EQ(composition.window.calls, (std::vector<std::string>{"hide"}));
  EXPECT_EQ(composition.stops, 0);  // closing keeps the application running
  hooks.quit();
  EXPECT_EQ(composition.stops, 1);
  EXPECT_EQ(composition.app->exit_code(), 0);
  EXPECT_FALSE(composition.app->restart_requested());
}

TEST(CompositionTest, QuitAndRestartEndTheLoopAndTheWidgetsAreLetGo) {
  Composition quitting(Rig{});
  quitting.app->start(quitting.window, quitting.tray);
  quitting.app->tray_hooks().quit();
  EXPECT_EQ(quitting.stops, 1);
  EXPECT_EQ(quitting.app->exit_code(), 0);
  EXPECT_FALSE(quitting.app->restart_requested());
  quitting.app->quit(3);
  EXPECT_EQ(quitting.app->exit_code(), 3);

  Composition restarting(Rig{});
  restarting.app->start(restarting.window, restarting.tray);
  restarting.app->restart();
  EXPECT_EQ(restarting.stops, 1);
  EXPECT_TRUE(restarting.app->restart_requested());
  // Once shut down, nothing reaches the widgets any more.
  restarting.app->shut_down();
  restarting.window.calls.clear();
  restarting.app->show_window();
  restarting.app->set_tray_text("Anna's iPad");
  EXPECT_TRUE(restarting.window.calls.empty());
  EXPECT_TRUE(restarting.tray.texts.empty());
}

}  // namespace
}  // namespace corvel::desktop
