// corvel-host and corvel-device as they are used: a device pairs through the
// host's JSON lines, streams, sends input and control messages from a script,
// is disconnected, and what it saved decodes with ffmpeg. Once with the test
// pattern and no display, once capturing a private Xvfb screen and injecting
// the device's pointer input into it.
#include <cstdio>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/xvfb.hpp"

// Last: Xlib defines macros (None, Bool, …) that clash with names above.
#include <X11/Xlib.h>

namespace {

using nlohmann::json;

// Runs a shell-free command and returns its standard output; none when it
// could not run or failed.
std::optional<std::string> output_of(const std::vector<std::string>& args, const fs::path& log) {
  auto process = Process::spawn(args, log, /*keep_display=*/true);
  if (!process) return std::nullopt;
  process->close_input();
  std::string out;
  while (auto line = process->read_line()) out += *line + "\n";
  if (process->wait_exit() != 0) return std::nullopt;
  return out;
}

class EndToEnd : public ::testing::Test {
 protected:
  EndToEnd() {
    dir_ = fs::temp_directory_path() / ("corvel-e2e-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~EndToEnd() override {
    if (HasFailure()) {
      if (host_) std::fprintf(stderr, "--- corvel-host log\n%s\n", host_->log().c_str());
      for (const auto& log : device_logs_)
        std::fprintf(stderr, "--- %s\n%s\n", log.c_str(), read(log).c_str());
    }
    host_.reset();
    fs::remove_all(dir_);
  }

  static std::string read(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  // Starts the host; its port once it listens, 0 otherwise.
  std::uint16_t start_host(const std::string& source, bool with_display) {
    host_ = Process::spawn({CORVEL_HOST_BINARY, "--json", "--data-dir", (dir_ / "host").string(), "--bind",
                            "127.0.0.1:0", "--source", source, "--advertise", "127.0.0.1", "--name", "Desk"},
                           dir_ / "host.log", with_display);
    if (!host_) return 0;
    auto listening = next_host_line([](const json& j) { return j.value("type", "") == "listening"; });
    if (!listening) return 0;
    const std::string address = (*listening)["address"];
    return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  }

  // The next JSON line from the host that `wanted` accepts; the others are
  // kept as events seen.
  std::optional<json> next_host_line(const std::function<bool(const json&)>& wanted) {
    for (;;) {
      auto line = host_->read_line();
      if (!line) return std::nullopt;
      json j = json::parse(*line, nullptr, false);
      if (j.is_discarded()) {
        ADD_FAILURE() << "not JSON on the host's standard output: " << *line;
        return std::nullopt;
      }
      if (wanted(j)) return j;
      if (j.contains("type")) seen_.push_back(j);
    }
  }
  std::optional<json> command(const json& cmd) {
    if (!host_->send(cmd.dump())) return std::nullopt;
    return next_host_line([](const json& j) { return j.contains("ok") || j.contains("error"); });
  }
  std::optional<json> event(const std::string& type) {
    for (auto it = seen_.begin(); it != seen_.end(); ++it) {
      if ((*it)["type"] == type) {
        json j = *it;
        seen_.erase(it);
        return j;
      }
    }
    return next_host_line([&](const json& j) { return j.value("type", "") == type; });
  }

  std::unique_ptr<Process> device(const std::string& name, std::vector<std::string> args) {
    const fs::path log = dir_ / (name + ".log");
    device_logs_.push_back(log);
    args.insert(args.begin(), CORVEL_DEVICE_BINARY);
    return Process::spawn(args, log, /*keep_display=*/false);
  }
  // The device's one JSON summary line.
  static std::optional<json> summary(Process& process) {
    for (;;) {
      auto line = process.read_line();
      if (!line) return std::nullopt;
      if (!line->starts_with("{")) continue;
      json j = json::parse(*line, nullptr, false);
      if (j.is_discarded()) return std::nullopt;
      return j;
    }
  }

  // Pairs "Tablet" with the user's approval through the JSON lines; the
  // state file's path, empty on failure.
  fs::path pair(std::uint16_t port) {
    auto link = command({{"cmd", "create_pairing_link"}});
    if (!link || !(*link)["ok"].is_string()) {
      ADD_FAILURE() << "no pairing link";
      return {};
    }
    const fs::path state = dir_ / "device-state.json";
    auto pairing = device("pair", {"pair", (*link)["ok"], "--connect", "127.0.0.1:" + std::to_string(port),
                                   "--state", state.string(), "--name", "Tablet", "--duration", "1"});
    auto request = event("pairRequest");
    auto shown = pairing->read_through("confirmation code: ");
    auto code = pairing->read_line();
    if (!request || !shown || !code) {
      ADD_FAILURE() << "no pair request or no code on the device";
      return {};
    }
    EXPECT_EQ((*request)["deviceName"], "Tablet");
    EXPECT_EQ((*request)["code"], *code);  // the user compares the two
    auto answered =
        command({{"cmd", "respond_to_pairing"}, {"requestId", (*request)["requestId"]}, {"approved", true}});
    EXPECT_TRUE(answered && answered->contains("ok"));
    auto result = summary(*pairing);
    EXPECT_EQ(pairing->wait_exit(), 0);
    if (!result || !(*result)["paired"].get<bool>()) {
      ADD_FAILURE() << "pairing did not complete: " << (result ? result->dump() : "no summary");
      return {};
    }
    EXPECT_TRUE(event("pairRequestEnded"));
    EXPECT_TRUE(event("sessionStarted"));
    EXPECT_TRUE(event("sessionEnded"));
    return state;
  }

  // What ffprobe decodes from `file`: "WIDTH,HEIGHT,FRAMES"; empty when it
  // fails.
  std::string probe(const fs::path& file) {
    auto out =
        output_of({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                   "-show_entries", "stream=width,height,nb_read_frames", "-of", "csv=p=0", file.string()},
                  dir_ / "ffprobe.log");
    if (!out) return {};
    while (!out->empty() && (out->back() == '\n' || out->back() == ',')) out->pop_back();
    return *out;
  }
  static std::string probe_of(const json& summary) {
    return std::to_string(summary["width"].get<int>()) + "," + std::to_string(summary["height"].get<int>()) +
           "," + std::to_string(summary["annexBFrames"].get<int>());
  }

  void stop_host() {
    host_->signal(SIGTERM);
    EXPECT_EQ(host_->wait_exit(), 0);
  }

  fs::path dir_;
  std::unique_ptr<Process> host_;
  std::vector<json> seen_;
  std::vector<fs::path> device_logs_;
};

void expect_clean_stream(const json& s) {
  EXPECT_TRUE(s["ok"].get<bool>()) << s.dump();
  EXPECT_GT(s["frames"].get<int>(), 0) << s.dump();
  EXPECT_GE(s["keyframes"].get<int>(), 1) << s.dump();
  EXPECT_EQ(s["invalidFrames"].get<int>(), 0) << s.dump();
  EXPECT_GT(s["annexBFrames"].get<int>(), 0) << s.dump();
}

TEST_F(EndToEnd, PairStreamScriptAndDisconnectWithTheTestPattern) {
  const std::uint16_t port = start_host("test-pattern", /*with_display=*/false);
  ASSERT_NE(port, 0);
  const fs::path state = pair(port);
  ASSERT_FALSE(state.empty());
  const std::string address = "127.0.0.1:" + std::to_string(port);

  // A scripted session: input, a pause and a resume, a keyframe request and a
  // new viewport, then the device leaves by itself.
  const fs::path script = dir_ / "script.txt";
  std::ofstream(script) << "key 4 down\n50ms key 4 up\nmove 10 5\npause on\n300ms pause off\nkeyframe\n"
                           "viewport 1180 820\n";
  const fs::path video = dir_ / "session.h264";
  auto run = device("session", {"connect", "--connect", address, "--state", state.string(), "--script",
                                script.string(), "--duration", "3", "--out", video.string()});
  auto result = summary(*run);
  EXPECT_EQ(run->wait_exit(), 0);
  ASSERT_TRUE(result);
  expect_clean_stream(*result);
  EXPECT_EQ((*result)["hostName"], "Desk");
  EXPECT_EQ((*result)["closeCode"], 0) << result->dump();
  EXPECT_TRUE(event("sessionStarted"));
  EXPECT_TRUE(event("sessionEnded"));
  // Every frame the device saved decodes, at the size the host announced.
  EXPECT_EQ(probe(video), probe_of(*result));

  // The user disconnects a running session.
  auto held = device("disconnected",
                     {"connect", "--connect", address, "--state", state.string(), "--duration", "60"});
  ASSERT_TRUE(event("sessionStarted"));
  auto done = command({{"cmd", "disconnect"}});
  EXPECT_TRUE(done && done->contains("ok"));
  auto ended = summary(*held);
  EXPECT_EQ(held->wait_exit(), 0);
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["closeCode"], 1) << ended->dump();
  EXPECT_EQ((*ended)["closeReason"], "disconnected by host");
  EXPECT_TRUE(event("sessionEnded"));
  stop_host();
}

// The pointer's position on the default screen; none without a display.
std::optional<std::pair<int, int>> pointer_position() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::nullopt;
  Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  const Bool ok = XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask);
  XCloseDisplay(display);
  if (!ok) return std::nullopt;
  return std::pair{x, y};
}

TEST_F(EndToEnd, ScreenIsStreamedAndPointerInputLandsOnIt) {
  const auto xvfb = corvel::host::testing::Xvfb::start_as_display("1280x800x24");
  if (xvfb == nullptr) GTEST_SKIP() << "no Xvfb display could be started";
  const auto before = pointer_position();
  ASSERT_TRUE(before);

  const std::uint16_t port = start_host("screen", /*with_display=*/true);
  ASSERT_NE(port, 0);
  const fs::path state = pair(port);
  ASSERT_FALSE(state.empty());

  const fs::path script = dir_ / "pointer.txt";
  std::ofstream(script) << "200ms move 40 30\n100ms move 40 30\n";
  const fs::path video = dir_ / "screen.h264";
  auto run = device("screen",
                    {"connect", "--connect", "127.0.0.1:" + std::to_string(port), "--state", state.string(),
                     "--script", script.string(), "--duration", "3", "--out", video.string()});
  auto result = summary(*run);
  EXPECT_EQ(run->wait_exit(), 0);
  ASSERT_TRUE(result);
  expect_clean_stream(*result);
  EXPECT_EQ((*result)["width"], 1280) << result->dump();
  EXPECT_EQ((*result)["height"], 800) << result->dump();
  EXPECT_EQ(probe(video), probe_of(*result));

  // The device's motion moved the real pointer right and down.
  const auto after = pointer_position();
  ASSERT_TRUE(after);
  EXPECT_GT(after->first, before->first);
  EXPECT_GT(after->second, before->second);
  stop_host();
}

// The X server killed mid-session: the capture fails, the session ends with
// `captureFailed` and close code 3, and the host goes on serving (answering
// commands; a device that comes next is turned away, as nothing can be
// captured any more).
TEST_F(EndToEnd, KillingTheXServerMidSessionEndsItWithCaptureFailed) {
#if defined(__SANITIZE_THREAD__)
  // libX11 1.8 releases its display lock twice on the I/O-error path, which
  // ThreadSanitizer reports from inside the library (in the host).
  GTEST_SKIP() << "libX11's I/O-error path is not ThreadSanitizer-clean";
#endif
  auto xvfb = corvel::host::testing::Xvfb::start_as_display("1280x800x24");
  if (xvfb == nullptr) GTEST_SKIP() << "no Xvfb display could be started";
  const std::uint16_t port = start_host("screen", /*with_display=*/true);
  ASSERT_NE(port, 0);
  const fs::path state = pair(port);
  ASSERT_FALSE(state.empty());
  const std::string address = "127.0.0.1:" + std::to_string(port);

  auto held = device("held", {"connect", "--connect", address, "--state", state.string(), "--duration", "60"});
  ASSERT_TRUE(event("sessionStarted"));
  xvfb.reset();  // SIGTERM, then SIGKILL if need be

  auto failed = event("captureFailed");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["message"], "screen capture unavailable: the X server connection was lost");
  EXPECT_TRUE(event("sessionEnded"));
  auto ended = summary(*held);
  held->wait_exit();
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["closeCode"], 3) << ended->dump();
  EXPECT_EQ((*ended)["closeReason"], "capture failed") << ended->dump();

  // Still serving.
  auto status = command({{"cmd", "status"}});
  ASSERT_TRUE(status && status->contains("ok")) << (status ? status->dump() : "no answer");
  EXPECT_TRUE((*status)["ok"]["running"].get<bool>());
  auto next = device("next", {"connect", "--connect", address, "--state", state.string(), "--duration", "1"});
  auto answered = summary(*next);
  next->wait_exit();
  ASSERT_TRUE(answered);
  // Denied, as nothing can be captured; unless a test running alongside has
  // started its own Xvfb on the display number just freed, which the host
  // then captures.
  if (!(*answered)["denied"].is_null()) {
    EXPECT_EQ((*answered)["denied"], "CaptureUnavailable") << answered->dump();
    EXPECT_TRUE(event("captureFailed"));
  } else {
    EXPECT_FALSE((*answered)["welcomeMs"].is_null()) << answered->dump();
  }
  stop_host();
}

}  // namespace
