// corvel-host and corvel-device as they are used: a device pairs through the
// host's JSON lines, streams, sends input and control messages from a script,
// is disconnected, and what it saved decodes with ffmpeg. Once with the test
// pattern and no display, once capturing a private Xvfb screen and injecting
// the device's pointer input into it.
#include <gtest/gtest.h>

#include "support/host_and_device.hpp"
#include "support/xvfb.hpp"

// Last: Xlib defines macros (None, Bool, …) that clash with names above.
#include <X11/Xlib.h>

namespace {

using nlohmann::json;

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
