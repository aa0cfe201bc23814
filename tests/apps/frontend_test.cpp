// corvel-host's front-ends against a fake host: JSON command lines and their
// answer lines, event lines, and the terminal's questions and messages as a
// transcript of what events and input lines produce.
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "frontend/frontend.hpp"
#include "qr.hpp"

namespace {

namespace core = corvel::core;
namespace host = corvel::host;
namespace cli = corvel::host_cli;
namespace desktop = corvel::desktop;
using host::HostEvent;

// Records every call; answers from what the test put in.
class FakeHost final : public host::HostControl {
 public:
  std::vector<std::string> calls;
  std::vector<host::PairedDevice> paired;
  std::optional<std::string> store_error;
  int offers = 0;

  // The handler is dropped and the subscription is empty: tests hand events straight to the
  // front-end's on_event().
  host::Subscription subscribe(host::HostEventHandler) override {
    calls.push_back("subscribe");
    return {};
  }
  // Being const, this cannot add to `calls`, so a "devices" command leaves no trace there and the
  // tests expect an empty list for it.
  core::Result<std::vector<host::PairedDevice>> devices() const override {
    if (store_error) return core::fail(core::Error(*store_error));
    return paired;
  }
  core::PairingOffer create_offer(std::vector<std::string> addresses) override {
    std::string joined;
    for (const auto& a : addresses) joined += " " + a;
    calls.push_back("create_offer" + joined);
    // The counter goes up first, so the first offer is number 1, matching the numbers the tests
    // pass to offer() and link_block().
    return offer(++offers, std::move(addresses));
  }
  void respond_to_pairing(std::uint64_t request_id, bool approve) override {
    calls.push_back("respond " + std::to_string(request_id) + (approve ? " yes" : " no"));
  }
  core::Result<void> revoke_device(std::string_view device_id) override {
    // The call is recorded before the error is looked at, so a revocation that fails still shows
    // up in `calls`.
    calls.push_back("revoke " + std::string(device_id));
    if (store_error) return core::fail(core::Error(*store_error));
    return {};
  }
  void disconnect() override { calls.push_back("disconnect"); }

  // The `n`th offer this host makes: its token tells them apart.
  static core::PairingOffer offer(int n, std::vector<std::string> addresses) {
    return core::PairingOffer{std::move(addresses), 47820, std::string(64, 'f'),
                              std::string(31, '0') + std::to_string(n % 10), "Desk"};
  }
};

class FakeAwake final : public host::KeepAwake {
 public:
  explicit FakeAwake(int& held) : held_(held) { ++held_; }
  ~FakeAwake() override { --held_; }

 private:
  int& held_;
};

// A front-end wired to a fake host and a fake system, collecting what it
// writes. The settings live in a folder of the test's own.
struct Rig {
  FakeHost host;
  std::string out;
  std::vector<std::string> addresses{"192.0.2.7"};
  int quits = 0;
  int awake_held = 0;
  std::filesystem::path dir;
  // Declared last so that it is destroyed first, while the host and the buffers its callbacks
  // write to still exist. Tests that keep a front-end in a local variable get the same order by
  // declaring it after the rig.
  std::unique_ptr<cli::Frontend> frontend;

  Rig() {
    static int count = 0;
    dir = std::filesystem::temp_directory_path() /
          ("corvel-frontend-" + std::to_string(::getpid()) + "-" + std::to_string(++count));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~Rig() { std::filesystem::remove_all(dir); }

  cli::FrontendContext context() {
    return cli::FrontendContext{host, [this](std::string_view text) { out += text; },
                                [this] { return addresses; }, [this] { ++quits; }};
  }
  desktop::SystemAccess system() {
    desktop::SystemAccess s;
    s.addresses = [this] { return addresses; };
    s.outside_applications = [] { return false; };
    s.screen_recording_granted = [] { return true; };
    s.accessibility_granted = [] { return true; };
    s.request_screen_recording = [] { return true; };
    s.request_accessibility = [] { return true; };
    s.login_item_enabled = [] { return false; };
    s.set_login_item_enabled = [](bool) -> core::Result<void> { return {}; };
    s.fit_available = [] { return true; };
    s.keep_awake = [this](std::string_view) -> core::Result<std::unique_ptr<host::KeepAwake>> {
      return std::unique_ptr<host::KeepAwake>(std::make_unique<FakeAwake>(awake_held));
    };
    s.data_dir = [this]() -> core::Result<std::filesystem::path> { return dir; };
    return s;
  }
  std::unique_ptr<cli::Frontend> json() { return cli::make_json_frontend(context(), system()); }
  std::string take() { return std::exchange(out, {}); }
  std::string settings_file() const {
    std::ifstream in(dir / "settings.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// What the terminal prints for the `n`th pairing link.
std::string link_block(int n) {
  // Builds the expected text with the same link, QR and drawing functions, so a comparison checks
  // which link is shown and the words around it, not the drawing itself. `n` has to match the fake
  // host's running offer count.
  const std::string link = FakeHost::offer(n, {"192.0.2.7"}).to_uri();
  auto modules = cli::qr_modules(link);
  EXPECT_TRUE(modules.ok());
  return "Scan this code with the device (the link works once, for 5 minutes):\n" +
         cli::draw_half_blocks(modules.ok() ? *modules : cli::QrModules{}) + link + "\n" +
         "Press Enter for a new pairing link, Ctrl-C to quit.\n";
}

// ---- JSON lines ----

class JsonFrontendTest : public ::testing::Test {
 protected:
  JsonFrontendTest() { rig_.frontend = rig_.json(); }
  Rig rig_;
};

TEST_F(JsonFrontendTest, StartSaysWhereTheHostListens) {
  rig_.frontend->start("127.0.0.1", 47820);
  // An IPv6 address is put in brackets so that its own colons cannot be confused with the one
  // before the port: "::1" and 9 become [::1]:9.
  rig_.frontend->start("::1", 9);
  EXPECT_EQ(rig_.take(),
            "{\"type\":\"listening\",\"address\":\"127.0.0.1:47820\"}\n"
            "{\"type\":\"listening\",\"address\":\"[::1]:9\"}\n");
}

TEST_F(JsonFrontendTest, EveryCommandIsAnsweredOnOneLine) {
  struct Case {
    const char* name;
    std::string line;
    std::string answer;  // without the line break
    std::vector<std::string> calls;
    std::vector<std::string> addresses = {"192.0.2.7", "198.51.100.1"};
    std::optional<std::string> store_error = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"link",
       R"({"cmd":"create_pairing_link"})",
       R"({"ok":")" + FakeHost::offer(1, {"192.0.2.7", "198.51.100.1"}).to_uri() + R"("})",
       {"create_offer 192.0.2.7 198.51.100.1"}},
      {"link off the network",
       R"({"cmd":"create_pairing_link"})",
#ifdef __APPLE__
       R"({"error":"This Mac isn't on a network."})",
#else
       R"({"error":"This computer isn't on a network."})",
#endif
       {},
       {}},
      {"approve",
       R"({"cmd":"respond_to_pairing","requestId":7,"approved":true})",
       R"({"ok":null})",
       {"respond 7 yes"}},
      {"refuse",
       R"({"cmd":"respond_to_pairing","approved":false,"requestId":8})",
       R"({"ok":null})",
       {"respond 8 no"}},
      {"devices",
       R"({"cmd":"devices"})",
       R"({"ok":[{"deviceId":"d-1","name":"Tablet"},{"deviceId":"d-2","name":"Büro"}]})",
       {}},
      {"devices unreadable",
       R"({"cmd":"devices"})",
       R"({"error":"store unreadable"})",
       {},
       {"192.0.2.7"},
       "store unreadable"},
      {"revoke", R"({"cmd":"revoke_device","deviceId":"d-1"})", R"({"ok":null})", {"revoke d-1"}},
      {"revoke fails",
       R"({"cmd":"revoke_device","deviceId":"d-1"})",
       R"({"error":"disk full"})",
       {"revoke d-1"},
       {"192.0.2.7"},
       "disk full"},
      {"disconnect", R"({"cmd":"disconnect"})", R"({"ok":null})", {"disconnect"}},
      {"malformed", R"({"cmd":)", R"({"error":"malformed JSON"})", {}},
      {"not an object", R"(["devices"])", R"({"error":"a command must be a JSON object"})", {}},
      {"unknown", R"({"cmd":"frobnicate"})", R"({"error":"unknown command \"frobnicate\""})", {}},
      {"names are exact", R"({"cmd":"Status"})", R"({"error":"unknown command \"Status\""})", {}},
      {"window only",
       R"({"cmd":"set_show_in_dock","enabled":true})",
       R"({"error":"command \"set_show_in_dock\" needs the desktop application"})",
       {}},
      {"restart",
       R"({"cmd":"restart_app"})",
       R"({"error":"command \"restart_app\" needs the desktop application"})",
       {}},
      {"status",
       R"({"cmd":"status"})",
       R"({"ok":{"running":true,"addresses":["192.0.2.7","198.51.100.1"],"error":null,"problem":null,)"
       R"("outsideApplications":false,"screenRecording":true,"accessibility":true,"sessionDevice":null,)"
       R"("devices":[{"deviceId":"d-1","name":"Tablet"},{"deviceId":"d-2","name":"Büro"}],"port":null,"tray":true}})",
       {}},
      {"settings",
       R"({"cmd":"get_settings"})",
       R"({"ok":{"openAtLogin":false,"showInDock":false,"keepAwake":false,"fitToIphone":true,"fitAvailable":true,"fitExtraScreen":false}})",
       {}},
      {"retry while running", R"({"cmd":"retry_host"})", R"({"ok":null})", {}},
      {"permission", R"({"cmd":"request_accessibility"})", R"({"ok":true})", {}},
      {"setting without its argument",
       R"({"cmd":"set_keep_awake"})",
       R"({"error":"missing argument \"enabled\""})",
       {}},
      {"missing argument",
       R"({"cmd":"respond_to_pairing","requestId":1})",
       R"({"error":"missing argument \"approved\""})",
       {}},
      {"mistyped argument",
       R"({"cmd":"revoke_device","deviceId":5})",
       R"({"error":"argument \"deviceId\" must be a string"})",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.addresses = c.addresses;
    rig.host.store_error = c.store_error;
    rig.host.paired = {{"d-1", "Tablet", "h1"}, {"d-2", "Büro", "h2"}};
    auto frontend = rig.json();
    frontend->on_line(c.line);
    EXPECT_EQ(rig.take(), c.answer + "\n");
    EXPECT_EQ(rig.host.calls, c.calls);
    EXPECT_EQ(rig.quits, 0);
  }
}

TEST_F(JsonFrontendTest, BlankLinesAreSkipped) {
  for (const char* blank : {"", "   ", "\t \t"}) rig_.frontend->on_line(blank);
  EXPECT_EQ(rig_.take(), "");
  EXPECT_TRUE(rig_.host.calls.empty());
}

TEST_F(JsonFrontendTest, EventsBecomeLines) {
  // The code travels as a string, which keeps its leading zero: as a number, 012345 would turn
  // into 12345.
  rig_.frontend->on_event(HostEvent::PairRequest{3, "Tablet", "012345"});
  rig_.frontend->on_event(HostEvent::PairRequestEnded{3});
  rig_.frontend->on_event(HostEvent::SessionStarted{"Tablet"});
  rig_.frontend->on_event(HostEvent::SessionEnded{});
  rig_.frontend->on_event(HostEvent::CaptureFailed{"no \"display\""});
  EXPECT_EQ(rig_.take(),
            "{\"type\":\"pairRequest\",\"requestId\":3,\"deviceName\":\"Tablet\",\"code\":\"012345\"}\n"
            "{\"type\":\"pairRequestEnded\",\"requestId\":3}\n"
            "{\"type\":\"sessionStarted\",\"deviceName\":\"Tablet\"}\n"
            "{\"type\":\"sessionEnded\"}\n"
            "{\"type\":\"captureFailed\",\"message\":\"no \\\"display\\\"\"}\n");
}

TEST_F(JsonFrontendTest, QuitAnswersThenQuitsAndTheEndOfInputQuitsSilently) {
  for (const char* quit : {R"({"cmd":"quit"})", R"({"cmd":"quit_app"})"}) {
    Rig rig;
    auto frontend = rig.json();
    frontend->on_line(quit);
    EXPECT_EQ(rig.take(), "{\"ok\":null}\n") << quit;
    EXPECT_EQ(rig.quits, 1) << quit;
  }

  Rig ended;
  auto frontend = ended.json();
  frontend->on_input_end();
  EXPECT_EQ(ended.take(), "");
  EXPECT_EQ(ended.quits, 1);
}

TEST_F(JsonFrontendTest, SettingsAreSavedAndTakeEffect) {
  EXPECT_TRUE(rig_.frontend->fit_to_device());
  rig_.frontend->on_line(R"({"cmd":"set_fit_to_iphone","enabled":false})");
  rig_.frontend->on_line(R"({"cmd":"set_keep_awake","enabled":true})");
  EXPECT_EQ(rig_.take(), "{\"ok\":null}\n{\"ok\":null}\n");
  EXPECT_FALSE(rig_.frontend->fit_to_device());
  EXPECT_EQ(rig_.awake_held, 1);
  EXPECT_EQ(rig_.settings_file(),
            "{\n  \"showInDock\": false,\n  \"keepAwake\": true,\n  \"fitToIphone\": false\n}");
  rig_.frontend->on_line(R"({"cmd":"get_settings"})");
  EXPECT_EQ(
      rig_.take(),
      R"({"ok":{"openAtLogin":false,"showInDock":false,"keepAwake":true,"fitToIphone":false,"fitAvailable":true,"fitExtraScreen":false}})"
      "\n");
  rig_.frontend->on_line(R"({"cmd":"set_keep_awake","enabled":false})");
  EXPECT_EQ(rig_.awake_held, 0);
}

TEST_F(JsonFrontendTest, SettingsOnDiskApplyAtStart) {
  Rig rig;
  std::ofstream(rig.dir / "settings.json") << R"({"keepAwake":true,"fitToIphone":false})";
  auto frontend = rig.json();
  EXPECT_FALSE(frontend->fit_to_device());
  EXPECT_EQ(rig.awake_held, 1);
  frontend.reset();
  EXPECT_EQ(rig.awake_held, 0);
}

TEST_F(JsonFrontendTest, StatusFollowsTheSession) {
  rig_.frontend->on_event(HostEvent::SessionStarted{"Tablet"});
  rig_.take();
  rig_.frontend->on_line(R"({"cmd":"status"})");
  EXPECT_NE(rig_.take().find(R"("sessionDevice":"Tablet")"), std::string::npos);
  rig_.frontend->on_event(HostEvent::SessionEnded{});
  rig_.take();
  rig_.frontend->on_line(R"({"cmd":"status"})");
  EXPECT_NE(rig_.take().find(R"("sessionDevice":null)"), std::string::npos);
}

TEST_F(JsonFrontendTest, ClosedFrontendIgnoresInputButStillReportsEvents) {
  // Closing shuts off the input side only: commands get neither an answer nor an effect, and
  // neither "quit" nor the end of input asks to quit again. Events still come out as lines.
  rig_.frontend->close();
  rig_.frontend->on_line(R"({"cmd":"disconnect"})");
  rig_.frontend->on_line(R"({"cmd":"quit"})");
  rig_.frontend->on_input_end();
  EXPECT_EQ(rig_.take(), "");
  EXPECT_TRUE(rig_.host.calls.empty());
  EXPECT_EQ(rig_.quits, 0);
  rig_.frontend->on_event(HostEvent::SessionEnded{});
  EXPECT_EQ(rig_.take(), "{\"type\":\"sessionEnded\"}\n");
}

// ---- Terminal ----

// One thing that happens to the terminal front-end.
struct Step {
  // The alternative held says which front-end method the step calls: on_event, on_line or, for
  // monostate, on_input_end.
  std::variant<HostEvent, std::string, std::monostate> what;  // an event, an input line, the end of input
};
Step event(HostEvent e) { return Step{std::move(e)}; }
Step input(std::string line) { return Step{std::move(line)}; }
Step input_end() { return Step{std::monostate{}}; }

HostEvent request(std::uint64_t id, std::string name, std::string code = "123456") {
  return HostEvent::PairRequest{id, std::move(name), std::move(code)};
}

struct Transcript {
  const char* name;
  std::vector<Step> steps;
  // Typed input is not echoed into this text, so "Approved." directly follows "[y/N] ". On a real
  // terminal the user's Enter would break the line there.
  std::string out;  // what the steps wrote, after the start
  std::vector<std::string> calls;
};

TEST(TerminalFrontendTest, StartAnnouncesTheHostAndItsFirstLink) {
  Rig rig;
  auto frontend = cli::make_terminal_frontend(rig.context(), "Test Box");
  frontend->start("127.0.0.1", 47820);
  EXPECT_EQ(rig.take(), "Corvel host \"Test Box\" listening on 127.0.0.1:47820\n" + link_block(1));
  // Each start makes an offer of its own, so the second block shows link 2.
  frontend->start("::", 5);
  EXPECT_EQ(rig.take(), "Corvel host \"Test Box\" listening on [::]:5\n" + link_block(2));
  EXPECT_EQ(rig.host.calls, (std::vector<std::string>{"create_offer 192.0.2.7", "create_offer 192.0.2.7"}));
}

TEST(TerminalFrontendTest, OffTheNetworkItSaysHowToAdvertiseInstead) {
  Rig rig;
  rig.addresses.clear();
  auto frontend = cli::make_terminal_frontend(rig.context(), "Test Box");
  frontend->start("0.0.0.0", 1);
  frontend->on_line("");
#ifdef __APPLE__
  const std::string hint =
      "This Mac isn't on a network. Give the address devices reach this host at with --advertise ADDR.\n";
#else
  const std::string hint =
      "This computer isn't on a network. Give the address devices reach this host at with --advertise ADDR.\n";
#endif
  EXPECT_EQ(rig.take(), "Corvel host \"Test Box\" listening on 0.0.0.0:1\n" + hint + hint);
  EXPECT_TRUE(rig.host.calls.empty());
}

TEST(TerminalFrontendTest, Transcripts) {
  const std::vector<Transcript> cases = {
      {"approved",
       {event(request(1, "Tablet", "654321")), input(" Y ")},
       "Pair \"Tablet\"? code 654321 [y/N] Approved.\n",
       {"respond 1 yes"}},
      {"answers other than y or yes refuse",
       {event(request(1, "A")), input("yes"), event(request(2, "B")), input("no"), event(request(3, "C")),
        input(""), event(request(4, "D")), input("yep")},
       "Pair \"A\"? code 123456 [y/N] Approved.\nPair \"B\"? code 123456 [y/N] Refused.\n"
       "Pair \"C\"? code 123456 [y/N] Refused.\nPair \"D\"? code 123456 [y/N] Refused.\n",
       {"respond 1 yes", "respond 2 no", "respond 3 no", "respond 4 no"}},
      {"requests are asked one at a time, in order",
       {event(request(1, "A")), event(request(2, "B")), input("n"), input("y")},
       "Pair \"A\"? code 123456 [y/N] Refused.\nPair \"B\"? code 123456 [y/N] Approved.\n",
       {"respond 1 no", "respond 2 yes"}},
      {"the asked request ends: the next one is asked",
       {event(request(1, "A")), event(request(2, "B")), event(HostEvent::PairRequestEnded{1}), input("y")},
       "Pair \"A\"? code 123456 [y/N] \nPair request from \"A\" ended.\n"
       "Pair \"B\"? code 123456 [y/N] Approved.\n",
       {"respond 2 yes"}},
      {"a waiting request ends: the question stands",
       {event(request(1, "A")), event(request(2, "B")), event(HostEvent::PairRequestEnded{2}), input("y")},
       "Pair \"A\"? code 123456 [y/N] Pair request from \"B\" ended.\nApproved.\n",
       {"respond 1 yes"}},
      {"an answered request's end says nothing",
       {event(request(1, "A")), input("y"), event(HostEvent::PairRequestEnded{1}),
        event(HostEvent::PairRequestEnded{9})},
       "Pair \"A\"? code 123456 [y/N] Approved.\n",
       {"respond 1 yes"}},
      {"session events",
       {event(HostEvent::SessionStarted{"Tablet"}), event(HostEvent::CaptureFailed{"display went away"}),
        event(HostEvent::SessionEnded{})},
       "Streaming to \"Tablet\".\nCapture failed: display went away\nSession ended.\n",
       {}},
      {"an empty line makes a new link, other lines do nothing",
       {input("hello"), input(" \t"), input("")},
       link_block(2) + link_block(3),
       {"create_offer 192.0.2.7", "create_offer 192.0.2.7"}},
      {"the end of input refuses what waits and what comes",
       {event(request(1, "A")), event(request(2, "B")), input_end(), event(request(3, "C")), input("y")},
       "Pair \"A\"? code 123456 [y/N] \n"
       "Pair request from \"A\" refused: no terminal input to answer it.\n"
       "Pair request from \"B\" refused: no terminal input to answer it.\n"
       "Pair request from \"C\" refused: no terminal input to answer it.\n",
       {"respond 1 no", "respond 2 no", "respond 3 no"}},
      {"the end of input with nothing waiting says nothing", {input_end()}, "", {}},
      {"device names are shown escaped and capped",
       {event(request(1, "Tab\x1b]0;owned\x07\xe2\x80\xaelet")), input("y"),
        event(HostEvent::SessionStarted{std::string(100, 'x') + "\r"}),
        event(request(2, "B\nPair \"Evil\"? code 000000 [y/N] ")), event(HostEvent::PairRequestEnded{2})},
       "Pair \"Tab\\x1b]0;owned\\x07\\u{202e}let\"? code 123456 [y/N] Approved.\n"
       "Streaming to \"" +
           std::string(64, 'x') +
           "…\".\n"
           "Pair \"B\\x0aPair \"Evil\"? code 000000 [y/N] \"? code 123456 [y/N] \n"
           "Pair request from \"B\\x0aPair \"Evil\"? code 000000 [y/N] \" ended.\n",
       {"respond 1 yes"}},
  };
  for (const Transcript& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto frontend = cli::make_terminal_frontend(rig.context(), "Test Box");
    frontend->start("127.0.0.1", 47820);
    rig.take();
    rig.host.calls.clear();
    for (const Step& step : c.steps) {
      if (const auto* e = std::get_if<HostEvent>(&step.what)) {
        frontend->on_event(*e);
      } else if (const auto* line = std::get_if<std::string>(&step.what)) {
        frontend->on_line(*line);
      } else {
        frontend->on_input_end();
      }
    }
    EXPECT_EQ(rig.take(), c.out);
    EXPECT_EQ(rig.host.calls, c.calls);
    EXPECT_EQ(rig.quits, 0);  // the terminal ends only on a signal
  }
}

TEST(TerminalFrontendTest, ClosedFrontendAsksNothingMore) {
  Rig rig;
  auto frontend = cli::make_terminal_frontend(rig.context(), "Test Box");
  frontend->start("127.0.0.1", 47820);
  rig.take();
  rig.host.calls.clear();
  frontend->close();
  // After close() a request is neither asked nor refused, so the host sees no response to it. The
  // empty line makes no link and "y" answers nothing, yet the session message still gets through.
  frontend->on_event(request(1, "A"));
  frontend->on_line("");
  frontend->on_line("y");
  frontend->on_input_end();
  frontend->on_event(HostEvent::SessionEnded{});
  EXPECT_EQ(rig.take(), "Session ended.\n");
  EXPECT_TRUE(rig.host.calls.empty());
}

}  // namespace
