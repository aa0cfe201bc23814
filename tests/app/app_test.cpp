// The application's commands, events and window rules, driven as the page,
// the host and the window manager would drive them, with fakes for the
// toolkit, the host and the system.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvel/app/app.hpp"

namespace corvel::desktop {
namespace {

class FakeShell final : public Shell {
 public:
  std::vector<std::string> calls;  // what the application asked, in order

  void show_window() override { calls.push_back("show"); }
  void show_window_later(std::chrono::milliseconds delay) override {
    calls.push_back("show after " + std::to_string(delay.count()) + " ms");
  }
  void hide_window() override { calls.push_back("hide"); }
  void toggle_window() override { calls.push_back("toggle"); }
  void set_tray_text(const std::optional<std::string>& name) override {
    const TrayText text = tray_text(name);
    calls.push_back("tray [" + text.title + "] [" + text.tooltip + "]");
  }
  void emit(const std::string& name, const std::string& payload) override {
    calls.push_back("emit " + name + " " + payload);
  }
  void post(std::function<void()> task) override { task(); }
  void quit(int code) override { calls.push_back("quit " + std::to_string(code)); }
  void restart() override { calls.push_back("restart"); }
  void set_taskbar_presence(bool shown) override { calls.push_back(shown ? "taskbar on" : "taskbar off"); }
};

class FakeHost final : public host::HostControl {
 public:
  std::vector<std::string> calls;
  std::optional<std::string> devices_error;
  std::optional<std::string> revoke_error;

  host::Subscription subscribe(host::HostEventHandler) override { return {}; }
  core::Result<std::vector<host::PairedDevice>> devices() const override {
    if (devices_error) return core::fail(core::Error(*devices_error));
    return std::vector<host::PairedDevice>{{"d1", "Anna's iPad", "h1"}, {"d2", "Büro \"Tab\"", "h2"}};
  }
  core::PairingOffer create_offer(std::vector<std::string> addresses) override {
    calls.push_back("offer " + std::to_string(addresses.size()));
    core::PairingOffer offer;
    offer.addresses = std::move(addresses);
    offer.port = 47820;
    offer.fingerprint = std::string(64, 'a');
    offer.token = std::string(32, 'b');
    offer.host_name = "Desk";
    return offer;
  }
  void respond_to_pairing(std::uint64_t id, bool approve) override {
    calls.push_back("respond " + std::to_string(id) + (approve ? " yes" : " no"));
  }
  core::Result<void> revoke_device(std::string_view id) override {
    if (revoke_error) return core::fail(core::Error(*revoke_error).context("writing devices.json"));
    calls.push_back("revoke " + std::string(id));
    return {};
  }
  void disconnect() override { calls.push_back("disconnect"); }
};

class FakeAwake final : public host::KeepAwake {
 public:
  explicit FakeAwake(int& held) : held_(held) { ++held_; }
  ~FakeAwake() override { --held_; }

 private:
  int& held_;
};

class AppTest : public ::testing::Test {
 protected:
  AppTest() {
    dir_ = std::filesystem::temp_directory_path() /
           ("corvel-app-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    SystemAccess system;
    system.addresses = [this] { return addresses; };
    system.outside_applications = [] { return true; };
    system.screen_recording_granted = [] { return true; };
    system.accessibility_granted = [] { return false; };
    system.request_screen_recording = [] { return true; };
    system.request_accessibility = [] { return false; };
    system.login_item_enabled = [this] { return login_item; };
    system.set_login_item_enabled = [this](bool on) -> core::Result<void> {
      if (login_item_error) return core::fail(core::Error(*login_item_error));
      login_item = on;
      return {};
    };
    system.fit_available = [] { return false; };
    system.keep_awake = [this](std::string_view reason) -> core::Result<std::unique_ptr<host::KeepAwake>> {
      reasons.emplace_back(reason);
      if (keep_awake_error) return core::fail(core::Error(*keep_awake_error));
      return std::unique_ptr<host::KeepAwake>(std::make_unique<FakeAwake>(held));
    };
    system.data_dir = [this]() -> core::Result<std::filesystem::path> { return dir_; };
    app_ = std::make_unique<App>(shell, std::move(system), [this](App& app) {
      ++launches;
      if (start_error) {
        app.host_failed(*start_error);
      } else {
        app.host_started(host);
      }
    });
  }
  ~AppTest() override { std::filesystem::remove_all(dir_); }

  CommandAnswer run(std::string_view name, std::string_view args = "{}") {
    return app_->dispatch(name, args);
  }
  static CommandAnswer ok(std::string text) { return CommandAnswer{true, std::move(text)}; }
  static CommandAnswer error(std::string text) { return CommandAnswer{false, std::move(text)}; }

  FakeShell shell;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::vector<std::string> addresses = {"192.168.1.20", "10.0.0.3"};
  bool login_item = false;
  std::optional<std::string> login_item_error;
  std::optional<std::string> keep_awake_error;
  std::optional<core::Error> start_error;
  std::vector<std::string> reasons;
  int held = 0;
  int launches = 0;
  std::filesystem::path dir_;
  std::unique_ptr<App> app_;
};

TEST_F(AppTest, StatusWithAndWithoutAHost) {
  EXPECT_EQ(
      run("status"),
      ok(R"({"running":false,"addresses":["192.168.1.20","10.0.0.3"],"error":null,"problem":null,)"
         R"("outsideApplications":true,"screenRecording":true,"accessibility":false,"sessionDevice":null,)"
         R"("devices":[],"port":null,"tray":true})"));
  start_error = core::Error::system(EADDRINUSE).context("binding 0.0.0.0:47820");
  EXPECT_EQ(run("retry_host"), error("binding 0.0.0.0:47820"));
  EXPECT_EQ(
      run("status"),
      ok(R"({"running":false,"addresses":["192.168.1.20","10.0.0.3"],"error":"binding 0.0.0.0:47820",)"
         R"("problem":"portInUse","outsideApplications":true,"screenRecording":true,"accessibility":false,)"
         R"("sessionDevice":null,"devices":[],"port":null,"tray":true})"));

  start_error.reset();
  EXPECT_EQ(run("retry_host"), ok("null"));
  EXPECT_EQ(run("retry_host"), ok("null"));  // running already: no second start
  EXPECT_EQ(launches, 2);
  app_->forward_event(host::HostEvent::SessionStarted{"Anna's iPad"});
  EXPECT_EQ(run("status"),
            ok(R"({"running":true,"addresses":["192.168.1.20","10.0.0.3"],"error":null,"problem":null,)"
               R"("outsideApplications":true,"screenRecording":true,"accessibility":false,)"
               R"("sessionDevice":"Anna's iPad","devices":[{"deviceId":"d1","name":"Anna's iPad"},)"
               R"({"deviceId":"d2","name":"Büro \"Tab\""}],"port":null,"tray":true})"));
  host->devices_error = "devices.json: unreadable";
  addresses.clear();
  EXPECT_EQ(
      run("status"),
      ok(R"({"running":true,"addresses":[],"error":null,"problem":null,"outsideApplications":true,)"
         R"("screenRecording":true,"accessibility":false,"sessionDevice":"Anna's iPad","devices":[],"port":null,"tray":true})"));
}

// What the page words by the computer: the port in its problem text, the
// closing note with or without a tray, the fitted display's kind.
TEST_F(AppTest, StatusAndSettingsSayWhatThePageWordsByTheComputer) {
  app_->state().port = 47820;
  app_->state().tray_shown = false;
  EXPECT_EQ(
      run("status"),
      ok(R"({"running":false,"addresses":["192.168.1.20","10.0.0.3"],"error":null,"problem":null,)"
         R"("outsideApplications":true,"screenRecording":true,"accessibility":false,"sessionDevice":null,)"
         R"("devices":[],"port":47820,"tray":false})"));
  EXPECT_EQ(
      run("get_settings"),
      ok(R"({"openAtLogin":false,"showInDock":false,"keepAwake":false,"fitToIphone":true,"fitAvailable":false,)"
         R"("fitExtraScreen":false})"));
}

TEST_F(AppTest, HostCommandsNeedARunningHost) {
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"create_pairing_link", "{}"},
           {"respond_to_pairing", R"({"requestId":1,"approved":true})"},
           {"revoke_device", R"({"deviceId":"d1"})"},
           {"disconnect", "{}"}}) {
    EXPECT_EQ(run(name, args), error("The host isn't running.")) << name;
  }
}

TEST_F(AppTest, HostCommandsReachTheHost) {
  app_->host_started(host);
  EXPECT_EQ(run("create_pairing_link"),
            ok("\"corvel://pair?h=192.168.1.20,10.0.0.3&p=47820&f=" + std::string(64, 'a') +
               "&t=" + std::string(32, 'b') + "&n=Desk\""));
  EXPECT_EQ(run("respond_to_pairing", R"({"requestId":18446744073709551615,"approved":false})"), ok("null"));
  EXPECT_EQ(run("revoke_device", R"({"deviceId":"d2","extra":1})"), ok("null"));
  EXPECT_EQ(run("disconnect"), ok("null"));
  host->revoke_error = "disk full";
  EXPECT_EQ(run("revoke_device", R"({"deviceId":"d1"})"), error("writing devices.json: disk full"));
  addresses.clear();
#ifdef __APPLE__
  EXPECT_EQ(run("create_pairing_link"), error("This Mac isn't on a network."));
#else
  EXPECT_EQ(run("create_pairing_link"), error("This computer isn't on a network."));
#endif
  EXPECT_EQ(host->calls, (std::vector<std::string>{"offer 2", "respond 18446744073709551615 no", "revoke d2",
                                                   "disconnect"}));
}

TEST_F(AppTest, ArgumentErrorsStopTheCommandBeforeItRuns) {
  app_->host_started(host);
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"respond_to_pairing", R"({"approved":true})", R"(missing argument "requestId")"},
      {"respond_to_pairing", R"({"requestId":-1,"approved":true})",
       R"(argument "requestId" must be an unsigned 64-bit integer)"},
      {"respond_to_pairing", R"({"requestId":1.5,"approved":true})",
       R"(argument "requestId" must be an unsigned 64-bit integer)"},
      {"respond_to_pairing", R"({"requestId":1,"approved":"yes"})",
       R"(argument "approved" must be a boolean)"},
      {"revoke_device", R"({"deviceId":7})", R"(argument "deviceId" must be a string)"},
      {"set_keep_awake", "{}", R"(missing argument "enabled")"},
      {"set_fit_to_iphone", R"({"enabled":null})", R"(argument "enabled" must be a boolean)"},
      {"status", "[]", "a command's arguments must be a JSON object"},
      {"status", "{", "a command's arguments must be a JSON object"},
      {"open_devtools", "{}", R"(unknown command "open_devtools")"},
  };
  for (const auto& [name, args, text] : cases) EXPECT_EQ(run(name, args), error(text)) << name << " " << args;
  EXPECT_TRUE(host->calls.empty());
  EXPECT_EQ(reasons.size(), 0u);
}

TEST_F(AppTest, SettingsRoundTripThroughTheFile) {
  EXPECT_EQ(
      run("get_settings"),
      ok(R"({"openAtLogin":false,"showInDock":false,"keepAwake":false,"fitToIphone":true,"fitAvailable":false,"fitExtraScreen":false})"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "settings.json"));  // nothing written until a change

  EXPECT_EQ(run("set_fit_to_iphone", R"({"enabled":false})"), ok("null"));
  EXPECT_EQ(run("set_open_at_login", R"({"enabled":true})"), ok("null"));
  EXPECT_EQ(run("set_show_in_dock", R"({"enabled":true})"), ok("null"));
  EXPECT_EQ(
      run("get_settings"),
      ok(R"({"openAtLogin":true,"showInDock":true,"keepAwake":false,"fitToIphone":false,"fitAvailable":false,"fitExtraScreen":false})"));
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"taskbar on", "show after 300 ms"}));
  EXPECT_EQ(load_settings(dir_),
            (StoredSettings{.show_in_dock = true, .keep_awake = false, .fit_to_iphone = false}));
  EXPECT_EQ(app_->load_settings(), load_settings(dir_));

  login_item_error = "permission denied";
  EXPECT_EQ(run("set_open_at_login", R"({"enabled":false})"), error("permission denied"));
  EXPECT_EQ(
      run("get_settings"),
      ok(R"({"openAtLogin":true,"showInDock":true,"keepAwake":false,"fitToIphone":false,"fitAvailable":false,"fitExtraScreen":false})"));
}

TEST_F(AppTest, AFailedWriteKeepsTheNewValueInForce) {
  std::filesystem::create_directories(dir_ / "settings.json");  // a directory where the file goes
  const CommandAnswer answer = run("set_fit_to_iphone", R"({"enabled":false})");
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.text.find("settings.json"), std::string::npos) << answer.text;
  EXPECT_EQ(
      run("get_settings"),
      ok(R"({"openAtLogin":false,"showInDock":false,"keepAwake":false,"fitToIphone":false,"fitAvailable":false,"fitExtraScreen":false})"));
}

TEST_F(AppTest, KeepAwakeHoldsOneAssertionExactlyWhileOn) {
  EXPECT_EQ(run("set_keep_awake", R"({"enabled":true})"), ok("null"));
  EXPECT_EQ(run("set_keep_awake", R"({"enabled":true})"), ok("null"));
  EXPECT_EQ(held, 1);
  EXPECT_EQ(reasons, (std::vector<std::string>{"Corvel is waiting for your iPhone"}));
  EXPECT_EQ(run("set_keep_awake", R"({"enabled":false})"), ok("null"));
  EXPECT_EQ(held, 0);

  keep_awake_error = "logind Inhibit: access denied";
  EXPECT_EQ(run("set_keep_awake", R"({"enabled":true})"), error("logind Inhibit: access denied"));
  EXPECT_EQ(held, 0);
  EXPECT_FALSE(load_settings(dir_).keep_awake);  // nothing stored on failure
}

TEST_F(AppTest, PermissionsAndLifecycleCommands) {
  EXPECT_EQ(run("request_screen_recording"), ok("true"));
  EXPECT_EQ(run("request_accessibility"), ok("false"));
  EXPECT_EQ(run("restart_app"), ok("null"));
  EXPECT_EQ(run("quit_app"), ok("null"));
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"restart", "quit 0"}));
}

TEST_F(AppTest, EventsDriveTheWindowTrayAndPage) {
  app_->forward_event(host::HostEvent::PairRequest{7, "Anna's iPad", "042917"});
  app_->forward_event(host::HostEvent::SessionStarted{"Anna's iPad"});
  app_->forward_event(host::HostEvent::SessionStarted{"Büro Tab"});  // the later name wins
  app_->forward_event(host::HostEvent::PairRequestEnded{7});
  app_->forward_event(host::HostEvent::SessionEnded{});
  app_->forward_event(host::HostEvent::CaptureFailed{"capture did not start in time"});
  EXPECT_EQ(
      shell.calls,
      (std::vector<std::string>{
          "show",
          R"(emit host-event {"type":"pairRequest","requestId":7,"deviceName":"Anna's iPad","code":"042917"})",
          "tray [Controlling] [Corvel: Anna's iPad connected]",
          R"(emit host-event {"type":"sessionStarted","deviceName":"Anna's iPad"})",
          "tray [Controlling] [Corvel: Büro Tab connected]",
          R"(emit host-event {"type":"sessionStarted","deviceName":"Büro Tab"})",
          R"(emit host-event {"type":"pairRequestEnded","requestId":7})",
          "tray [] [Corvel: Waiting]",
          R"(emit host-event {"type":"sessionEnded"})",
          "show",
          R"(emit host-event {"type":"captureFailed","message":"capture did not start in time"})",
      }));
  EXPECT_EQ(app_->state().pending_pairings, 0u);
  app_->forward_event(host::HostEvent::PairRequestEnded{9});  // unmatched: stays at zero
  EXPECT_EQ(app_->state().pending_pairings, 0u);
}

TEST_F(AppTest, FocusLossHidesUnlessAPairRequestWaits) {
  app_->focus_lost();  // no gain before it: nothing
  EXPECT_TRUE(shell.calls.empty());
  app_->focus_gained();
  app_->focus_lost();
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"hide"}));

  shell.calls.clear();
  app_->forward_event(host::HostEvent::PairRequest{1, "Tab", "123456"});
  app_->focus_gained();
  app_->focus_lost();  // a request waits: stays
  app_->forward_event(host::HostEvent::PairRequestEnded{1});
  app_->focus_gained();
  app_->focus_lost();
  EXPECT_EQ(shell.calls,
            (std::vector<std::string>{
                "show",
                R"(emit host-event {"type":"pairRequest","requestId":1,"deviceName":"Tab","code":"123456"})",
                R"(emit host-event {"type":"pairRequestEnded","requestId":1})", "hide"}));
}

}  // namespace
}  // namespace corvel::desktop
