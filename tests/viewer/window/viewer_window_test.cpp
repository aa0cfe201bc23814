// corvel-viewer as a person uses it, each side on its own private Xvfb: it
// pairs with corvel-host (the code shown in the window), its window shows the
// host's test pattern (checked against the pattern itself), hiding the window
// pauses the stream, a restarted host is reconnected to by itself, a key
// and pointer motion typed into the viewer's window arrive on the host's
// display, the statistics show over the picture, the reason a session ended
// stays in the window until it is closed, and a pairing link pasted into the
// window pairs. Screenshots go to the build's screenshots/ folder.
#include <cmath>
#include <cstdio>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvel/host/capture/capture.hpp"
#include "corvel/host/capture/test_pattern.hpp"
#include "support/process.hpp"
#include "support/xvfb.hpp"

// Last: Xlib defines macros (None, Bool, …) that clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using corvel::host::testing::Xvfb;
using nlohmann::json;

constexpr int kWidth = 1280;  // the host's test pattern, and the viewer's window and screen
constexpr int kHeight = 720;

// An RGB picture of a display's screen.
struct Shot {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  void save_ppm(const fs::path& path) const {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    out.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
  }
};

std::optional<Shot> screenshot(Display* display) {
  const Window root = DefaultRootWindow(display);
  XWindowAttributes attributes;
  XGetWindowAttributes(display, root, &attributes);
  XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  Shot shot{attributes.width, attributes.height, {}};
  shot.rgb.resize(static_cast<std::size_t>(shot.width * shot.height * 3));
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      std::uint8_t* px = &shot.rgb[static_cast<std::size_t>((y * shot.width + x) * 3)];
      px[0] = static_cast<std::uint8_t>((p >> 16) & 0xFF);
      px[1] = static_cast<std::uint8_t>((p >> 8) & 0xFF);
      px[2] = static_cast<std::uint8_t>(p & 0xFF);
    }
  }
  XDestroyImage(image);
  return shot;
}

// The best PSNR (dB, luma, every fourth pixel each way) of `shot` against
// the frames of the test pattern from `first` to `last`; the pattern moves.
double best_pattern_psnr(const Shot& shot, std::uint64_t first, std::uint64_t last) {
  corvel::host::I420Picture pattern(kWidth, kHeight);
  std::vector<double> luma;
  for (int y = 0; y < kHeight; y += 4) {
    for (int x = 0; x < kWidth; x += 4) {
      const std::uint8_t* px = &shot.rgb[static_cast<std::size_t>((y * shot.width + x) * 3)];
      luma.push_back(16 + (65.481 * px[0] + 128.553 * px[1] + 24.966 * px[2]) / 255.0);
    }
  }
  double best = 0;
  for (std::uint64_t index = first; index <= last; ++index) {
    corvel::host::paint_test_pattern(pattern, index);
    double sum = 0;
    std::size_t i = 0;
    for (int y = 0; y < kHeight; y += 4) {
      for (int x = 0; x < kWidth; x += 4) {
        const double d = luma[i++] - pattern.y()[static_cast<std::size_t>(y * kWidth + x)];
        sum += d * d;
      }
    }
    const double mse = sum / static_cast<double>(luma.size());
    best = std::max(best, mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse));
  }
  return best;
}

// How many pixels of `shot` in the rectangle are light: the window's text.
int text_pixels(const Shot& shot, int x0, int y0, int width, int height) {
  int n = 0;
  for (int y = std::max(0, y0); y < std::min(shot.height, y0 + height); ++y) {
    for (int x = std::max(0, x0); x < std::min(shot.width, x0 + width); ++x) {
      const std::uint8_t* px = &shot.rgb[static_cast<std::size_t>((y * shot.width + x) * 3)];
      if (px[0] > 150 && px[1] > 150 && px[2] > 150) ++n;
    }
  }
  return n;
}

// The top-level windows of a display (SDL's window among them).
std::vector<Window> top_windows(Display* display) {
  Window root_return = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  std::vector<Window> out;
  if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count) != 0) {
    out.assign(children, children + count);
    XFree(children);
  }
  return out;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

class ViewerWindow : public ::testing::Test {
 protected:
  ViewerWindow() {
    dir_ = fs::temp_directory_path() / ("corvel-viewer-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::create_directories(CORVEL_SCREENSHOT_DIR);
    ::setenv("LSAN_OPTIONS", "suppressions=" CORVEL_VIEWER_LSAN_SUPPRESSIONS, 1);
    // SDL's own software renderer, as on a computer without a GPU (under Xvfb
    // SDL would otherwise draw through Mesa's software OpenGL and its threads).
    // The viewer puts that renderer's picture on the window through X11, so
    // Mesa is not loaded at all (its threads would race at exit under
    // ThreadSanitizer, outside anything of ours).
    ::setenv("SDL_RENDER_DRIVER", "software", 1);
  }
  ~ViewerWindow() override {
    if (HasFailure()) {
      if (host_) std::fprintf(stderr, "--- corvel-host log\n%s\n", host_->log().c_str());
      if (viewer_) std::fprintf(stderr, "--- corvel-viewer log\n%s\n", viewer_->log().c_str());
    }
    if (viewer_) {
      // Closed by the user (SIGTERM reads as closing the window): a clean exit,
      // with nothing of ours leaked under AddressSanitizer.
      viewer_->signal(SIGTERM);
      EXPECT_EQ(viewer_->wait_exit(), 0);
    }
    host_.reset();
    viewer_.reset();
    if (viewer_display_ != nullptr) XCloseDisplay(viewer_display_);
    if (host_display_ != nullptr) XCloseDisplay(host_display_);
    viewer_screen_.reset();
    host_screen_.reset();
    fs::remove_all(dir_);
  }

  // Starts the host (on `display` when given, else without one), listening
  // on `port` (0: any); its port once it listens, 0 otherwise.
  std::uint16_t start_host(const std::string& source, const Xvfb* display, std::uint16_t port = 0) {
    if (display != nullptr) ::setenv("DISPLAY", display->name().c_str(), 1);
    host_ = Process::spawn({CORVEL_HOST_BINARY, "--json", "--data-dir", (dir_ / "host").string(), "--bind",
                            "127.0.0.1:" + std::to_string(port), "--source", source, "--advertise",
                            "127.0.0.1", "--name", "Desk"},
                           dir_ / "host.log", display != nullptr);
    if (!host_) return 0;
    auto listening = next_host_line([](const json& j) { return j.value("type", "") == "listening"; });
    if (!listening) return 0;
    const std::string address = (*listening)["address"];
    return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  }

  std::optional<json> next_host_line(const std::function<bool(const json&)>& wanted) {
    for (;;) {
      auto line = host_->read_line();
      if (!line) return std::nullopt;
      json j = json::parse(*line, nullptr, false);
      if (!j.is_discarded() && wanted(j)) return j;
    }
  }
  std::optional<json> command(const json& cmd) {
    if (!host_->send(cmd.dump())) return std::nullopt;
    return next_host_line([](const json& j) { return j.contains("ok") || j.contains("error"); });
  }

  // The viewer's next line on standard output that starts with `prefix`.
  std::optional<std::string> viewer_line(std::string_view prefix) {
    for (;;) {
      auto line = viewer_->read_line();
      if (!line) return std::nullopt;
      if (line->starts_with(prefix)) return line->substr(prefix.size());
    }
  }
  // The frames counted in the viewer's next statistics line, and whether it says paused.
  std::optional<std::pair<long, bool>> viewer_stats() {
    auto line = viewer_line("stats: ");
    if (!line) return std::nullopt;
    const auto frames = line->find("frames=");
    const auto paused = line->find("paused=");
    if (frames == std::string::npos || paused == std::string::npos) return std::nullopt;
    return std::pair{std::stol(line->substr(frames + 7)), (*line)[paused + 7] == '1'};
  }

  // Pairs the viewer on `viewer_display` with the host, approving the code it
  // shows (after a screenshot of it); true once the stream arrives.
  bool pair_viewer(const Xvfb& viewer_display, std::uint16_t port) {
    auto link = command({{"cmd", "create_pairing_link"}});
    if (!link || !(*link)["ok"].is_string()) return false;
    ::setenv("DISPLAY", viewer_display.name().c_str(), 1);
    viewer_ =
        Process::spawn({CORVEL_VIEWER_BINARY, "pair", (*link)["ok"], "--connect",
                        "127.0.0.1:" + std::to_string(port), "--data-dir", (dir_ / "viewer").string(),
                        "--name", "Laptop", "--stats", "--size",
                        std::to_string(kWidth) + "x" + std::to_string(kHeight)},
                       dir_ / "viewer.log", /*keep_display=*/true);
    if (!viewer_) return false;
    auto request = next_host_line([](const json& j) { return j.value("type", "") == "pairRequest"; });
    auto code = viewer_line("confirmation code: ");
    if (!request || !code) return false;
    EXPECT_EQ((*request)["deviceName"], "Laptop");
    EXPECT_EQ((*request)["code"], *code);
    viewer_display_ = XOpenDisplay(viewer_display.name().c_str());
    if (viewer_display_ == nullptr) return false;
    std::this_thread::sleep_for(300ms);  // drawn
    if (auto shot = screenshot(viewer_display_))
      shot->save_ppm(fs::path(CORVEL_SCREENSHOT_DIR) / "viewer-code.ppm");
    auto answered =
        command({{"cmd", "respond_to_pairing"}, {"requestId", (*request)["requestId"]}, {"approved", true}});
    if (!answered || !answered->contains("ok")) return false;
    auto welcome = viewer_line("welcome: ");
    if (!welcome) return false;
    EXPECT_EQ(*welcome, "Desk " + std::to_string(kWidth) + "x" + std::to_string(kHeight));
    // The state is the user's alone.
    for (const auto& entry : fs::directory_iterator(dir_ / "viewer")) {
      if (entry.path().extension() == ".json") {
        EXPECT_EQ(fs::status(entry.path()).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
      }
    }
    return true;
  }

  // Presses and releases `keys` on the viewer's display, in order down and
  // in reverse up (a chord such as Ctrl+V).
  void press(const std::vector<KeySym>& keys) {
    for (KeySym k : keys)
      XTestFakeKeyEvent(viewer_display_, XKeysymToKeycode(viewer_display_, k), True, CurrentTime);
    for (auto k = keys.rbegin(); k != keys.rend(); ++k)
      XTestFakeKeyEvent(viewer_display_, XKeysymToKeycode(viewer_display_, *k), False, CurrentTime);
    XFlush(viewer_display_);
  }
  // Puts `text` on the viewer display's clipboard (held by xclip) and presses
  // Ctrl+V in the window; false when xclip could not hold it.
  bool paste(const std::string& text) {
    const fs::path file = dir_ / "clipboard.txt";
    std::ofstream(file) << text << "\n";
    auto clipboard = Process::spawn({CORVEL_XCLIP_BINARY, "-selection", "clipboard", "-quiet", file.string()},
                                    dir_ / "xclip.log", /*keep_display=*/true);
    if (!clipboard) return false;
    std::this_thread::sleep_for(300ms);  // xclip owns the selection
    if (clipboard->has_exited()) return false;
    press({XK_Control_L, XK_v});
    std::this_thread::sleep_for(300ms);  // taken
    clipboard->signal(SIGTERM);
    (void)clipboard->wait_exit();
    return true;
  }
  // A screenshot once the middle of the window shows text, saved as `name`.
  bool shows_text(const std::string& name, int width, int height) {
    std::this_thread::sleep_for(300ms);  // drawn after the line that announced it
    std::optional<Shot> shot;
    const bool shown = wait_until([&] {
      shot = screenshot(viewer_display_);
      return shot && text_pixels(*shot, 0, height / 2 - 60, width, 120) > 300;
    });
    if (shot) save(*shot, name);
    return shown;
  }
  void save(const Shot& shot, const std::string& name) {
    shot.save_ppm(fs::path(CORVEL_SCREENSHOT_DIR) / name);
  }

  fs::path dir_;
  std::unique_ptr<Process> host_;
  std::unique_ptr<Process> viewer_;
  std::unique_ptr<Xvfb> viewer_screen_;
  std::unique_ptr<Xvfb> host_screen_;
  Display* viewer_display_ = nullptr;
  Display* host_display_ = nullptr;
};

TEST_F(ViewerWindow, ShowsTheTestPatternPausesWhenHiddenAndReconnectsToARestartedHost) {
  viewer_screen_ = Xvfb::start(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24");
  if (viewer_screen_ == nullptr) GTEST_SKIP() << "no Xvfb display could be started";
  const std::uint16_t port = start_host("test-pattern", nullptr);
  ASSERT_NE(port, 0);
  ASSERT_TRUE(pair_viewer(*viewer_screen_, port));

  // Some pictures later, the window shows the pattern: the frame on screen is
  // about the number of frames received so far (the pattern paints one per frame).
  auto stats = viewer_stats();
  for (; stats && stats->first < 30; stats = viewer_stats()) {}
  ASSERT_TRUE(stats);
  auto shot = screenshot(viewer_display_);
  ASSERT_TRUE(shot);
  const auto frames = static_cast<std::uint64_t>(stats->first);
  shot->save_ppm(fs::path(CORVEL_SCREENSHOT_DIR) / "viewer-pattern.ppm");
  EXPECT_GT(best_pattern_psnr(*shot, frames > 10 ? frames - 10 : 0, frames + 100), 30.0);

  // Hidden (as when minimised), the window pauses the stream; shown again, it resumes.
  const auto windows = top_windows(viewer_display_);
  ASSERT_FALSE(windows.empty());
  for (Window w : windows) XUnmapWindow(viewer_display_, w);
  XFlush(viewer_display_);
  for (stats = viewer_stats(); stats && !stats->second; stats = viewer_stats()) {}
  ASSERT_TRUE(stats) << "never paused";
  (void)viewer_stats();  // frames in flight at the pause
  const long at_pause = viewer_stats().value_or(std::pair{-1L, true}).first;
  const auto later = viewer_stats();
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->second);
  EXPECT_EQ(later->first, at_pause) << "frames kept coming while paused";
  for (Window w : windows) XMapWindow(viewer_display_, w);
  XFlush(viewer_display_);
  for (stats = viewer_stats(); stats && (stats->second || stats->first <= at_pause); stats = viewer_stats()) {
  }
  ASSERT_TRUE(stats) << "never resumed";

  // The host goes away and comes back on the same port: the viewer finds it again.
  host_->signal(SIGTERM);
  EXPECT_EQ(host_->wait_exit(), 0);
  ASSERT_TRUE(viewer_line("ended: "));
  ASSERT_EQ(start_host("test-pattern", nullptr, port), port);
  ASSERT_TRUE(next_host_line([](const json& j) { return j.value("type", "") == "sessionStarted"; }));
  auto welcome = viewer_line("welcome: ");
  ASSERT_TRUE(welcome);
  const long before = viewer_stats().value_or(std::pair{0L, false}).first;
  for (stats = viewer_stats(); stats && stats->first <= before; stats = viewer_stats()) {}
  ASSERT_TRUE(stats) << "no frames after reconnecting";
}

TEST_F(ViewerWindow, KeysAndPointerTypedIntoTheWindowArriveOnTheHostsDisplay) {
  const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
  host_screen_ = Xvfb::start(size);
  viewer_screen_ = Xvfb::start(size);
  if (host_screen_ == nullptr || viewer_screen_ == nullptr)
    GTEST_SKIP() << "no Xvfb display could be started";
  host_display_ = XOpenDisplay(host_screen_->name().c_str());
  ASSERT_NE(host_display_, nullptr);
  const std::uint16_t port = start_host("screen", host_screen_.get());
  ASSERT_NE(port, 0);
  ASSERT_TRUE(pair_viewer(*viewer_screen_, port));
  // A still screen sends few frames: one is enough to know the session runs.
  auto stats = viewer_stats();
  for (int seconds = 0; stats && stats->first < 1 && seconds < 10; ++seconds) stats = viewer_stats();
  ASSERT_TRUE(stats && stats->first >= 1) << "no frame from the host's screen";

  const auto host_pointer = [&]() -> std::pair<int, int> {
    Window root = 0;
    Window child = 0;
    int x = -1;
    int y = -1;
    int wx = 0;
    int wy = 0;
    unsigned mask = 0;
    XQueryPointer(host_display_, DefaultRootWindow(host_display_), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
  };
  // The pointer over the picture: the host's pointer goes to the same point.
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{300, 200}, {1000, 650}, {640, 100}}) {
    XTestFakeMotionEvent(viewer_display_, -1, x, y, CurrentTime);
    XFlush(viewer_display_);
    EXPECT_TRUE(wait_until([&] {
      return host_pointer() == std::pair{x, y};
    })) << "wanted "
        << x << "," << y << ", host pointer at " << host_pointer().first << "," << host_pointer().second;
  }

  // A key pressed in the window is pressed on the host's display, and released.
  const KeyCode here = XKeysymToKeycode(viewer_display_, XK_a);
  const KeyCode there = XKeysymToKeycode(host_display_, XK_a);
  const auto held_there = [&] {
    char keys[32];
    XQueryKeymap(host_display_, keys);
    return (keys[there / 8] & (1 << (there % 8))) != 0;
  };
  XTestFakeKeyEvent(viewer_display_, here, True, CurrentTime);
  XFlush(viewer_display_);
  EXPECT_TRUE(wait_until(held_there)) << "the key never arrived";
  XTestFakeKeyEvent(viewer_display_, here, False, CurrentTime);
  XFlush(viewer_display_);
  EXPECT_TRUE(wait_until([&] { return !held_there(); })) << "the key stayed down";

  const auto before = screenshot(viewer_display_);
  ASSERT_TRUE(before);
  save(*before, "viewer-screen.ppm");

  // Ctrl+Alt+S: the statistics in a box in the top-left corner, over the picture.
  press({XK_Control_L, XK_Alt_L, XK_s});
  (void)viewer_stats();  // drawn with the next figures
  (void)viewer_stats();
  const auto with_stats = screenshot(viewer_display_);
  ASSERT_TRUE(with_stats);
  save(*with_stats, "viewer-stats.ppm");
  EXPECT_GT(text_pixels(*with_stats, 0, 0, 300, 220), text_pixels(*before, 0, 0, 300, 220) + 200)
      << "no statistics over the picture";

  // The host's user ends the session: the window says so with the way on
  // and stays until it is closed (by the fixture, status 0).
  ASSERT_TRUE(command({{"cmd", "disconnect"}}));
  EXPECT_EQ(viewer_line("ended: "), "disconnected by host");
  std::optional<Shot> message;
  EXPECT_TRUE(wait_until([&] {
    message = screenshot(viewer_display_);
    return message && text_pixels(*message, 0, kHeight / 2 - 60, kWidth, 120) > 300;
  })) << "no message in the window";
  if (message) save(*message, "viewer-disconnected.ppm");
  EXPECT_FALSE(viewer_->has_exited()) << "the window closed by itself";
}

TEST_F(ViewerWindow, ARefusedPairingEndsWithoutRetrying) {
  viewer_screen_ = Xvfb::start("640x480x24");
  if (viewer_screen_ == nullptr) GTEST_SKIP() << "no Xvfb display could be started";
  const std::uint16_t port = start_host("test-pattern", nullptr);
  ASSERT_NE(port, 0);
  auto link = command({{"cmd", "create_pairing_link"}});
  ASSERT_TRUE(link && (*link)["ok"].is_string());
  ::setenv("DISPLAY", viewer_screen_->name().c_str(), 1);
  viewer_ = Process::spawn(
      {CORVEL_VIEWER_BINARY, "pair", (*link)["ok"], "--connect", "127.0.0.1:" + std::to_string(port),
       "--data-dir", (dir_ / "viewer").string(), "--size", "640x480"},
      dir_ / "viewer.log", /*keep_display=*/true);
  ASSERT_TRUE(viewer_);
  auto request = next_host_line([](const json& j) { return j.value("type", "") == "pairRequest"; });
  ASSERT_TRUE(request);
  ASSERT_TRUE(viewer_line("confirmation code: "));
  auto answered =
      command({{"cmd", "respond_to_pairing"}, {"requestId", (*request)["requestId"]}, {"approved", false}});
  ASSERT_TRUE(answered && answered->contains("ok"));
  auto ended = viewer_line("ended: ");
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, "denied by the host (Rejected)");
  // The window says why in plain words and asks for a new link; nothing is retried.
  viewer_display_ = XOpenDisplay(viewer_screen_->name().c_str());
  ASSERT_NE(viewer_display_, nullptr);
  std::optional<Shot> shot;
  EXPECT_TRUE(wait_until([&] {
    shot = screenshot(viewer_display_);
    // The message in the middle, and no more the code's caption under its digits.
    return shot && text_pixels(*shot, 0, 180, 640, 120) > 300 && text_pixels(*shot, 0, 380, 640, 40) == 0;
  })) << "no message in the window";
  if (shot) save(*shot, "viewer-declined.ppm");
  EXPECT_EQ(viewer_line("prompt: "), "The pairing was declined on Desk. Paste a new link to try again.");
  EXPECT_FALSE(viewer_->has_exited()) << "the window closed by itself";
  viewer_->signal(SIGTERM);  // closing the window
  EXPECT_EQ(viewer_->wait_exit(), 1) << "a denial is a failure";
  viewer_.reset();
  EXPECT_FALSE(fs::exists(dir_ / "viewer") && !fs::is_empty(dir_ / "viewer")) << "nothing kept";
}

TEST_F(ViewerWindow, PairsFromALinkPastedIntoTheWindow) {
  viewer_screen_ = Xvfb::start("640x480x24");
  if (viewer_screen_ == nullptr) GTEST_SKIP() << "no Xvfb display could be started";
  const std::uint16_t port = start_host("test-pattern", nullptr);
  ASSERT_NE(port, 0);
  auto link = command({{"cmd", "create_pairing_link"}});
  ASSERT_TRUE(link && (*link)["ok"].is_string());

  // Nothing paired and no link given: the window asks for one.
  ::setenv("DISPLAY", viewer_screen_->name().c_str(), 1);
  viewer_ = Process::spawn({CORVEL_VIEWER_BINARY, "--connect", "127.0.0.1:" + std::to_string(port),
                            "--data-dir", (dir_ / "viewer").string(), "--size", "640x480"},
                           dir_ / "viewer.log", /*keep_display=*/true);
  ASSERT_TRUE(viewer_);
  ASSERT_TRUE(viewer_line("prompt: "));
  viewer_display_ = XOpenDisplay(viewer_screen_->name().c_str());
  ASSERT_NE(viewer_display_, nullptr);
  XTestFakeMotionEvent(viewer_display_, -1, 320, 240, CurrentTime);  // the keyboard follows the pointer
  XFlush(viewer_display_);
  std::optional<Shot> shot;
  EXPECT_TRUE(wait_until([&] {
    shot = screenshot(viewer_display_);
    return shot && text_pixels(*shot, 0, 180, 640, 120) > 300;
  })) << "no prompt in the window";
  if (shot) save(*shot, "viewer-prompt.ppm");

  // Typed text that is no link: the parser's reason, and the prompt stays.
  press({XK_x});
  press({XK_Return});
  auto refused = viewer_line("link refused: ");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("invalid pairing link"), std::string::npos) << *refused;
  std::this_thread::sleep_for(200ms);  // drawn
  if (auto refused_shot = screenshot(viewer_display_)) save(*refused_shot, "viewer-prompt-refused.ppm");

  // The link on the clipboard (held by xclip on the viewer's display), then Ctrl+V: it pairs.
  const fs::path link_file = dir_ / "link.txt";
  std::ofstream(link_file) << (*link)["ok"].get<std::string>() << "\n";
  if (std::string(CORVEL_XCLIP_BINARY).empty()) GTEST_SKIP() << "xclip is not installed";
  auto clipboard =
      Process::spawn({CORVEL_XCLIP_BINARY, "-selection", "clipboard", "-quiet", link_file.string()},
                     dir_ / "xclip.log", /*keep_display=*/true);
  ASSERT_TRUE(clipboard);
  std::this_thread::sleep_for(300ms);  // xclip owns the selection
  ASSERT_FALSE(clipboard->has_exited()) << "xclip could not hold the clipboard";
  press({XK_Control_L, XK_v});
  auto request = next_host_line([](const json& j) { return j.value("type", "") == "pairRequest"; });
  auto code = viewer_line("confirmation code: ");
  clipboard->signal(SIGTERM);
  (void)clipboard->wait_exit();
  ASSERT_TRUE(request && code);
  EXPECT_EQ((*request)["code"], *code);
  auto answered =
      command({{"cmd", "respond_to_pairing"}, {"requestId", (*request)["requestId"]}, {"approved", true}});
  ASSERT_TRUE(answered && answered->contains("ok"));
  EXPECT_TRUE(viewer_line("welcome: "));
}

// The outcomes a person meets after pairing, each in plain words with the
// prompt back in the same window: a used link, a session ended on the host
// (Enter connects again), a device the host no longer knows; then a new link
// pasted right there pairs again, under the name given with --name.
TEST_F(ViewerWindow, EveryEndForGoodAsksForANewLinkInTheSameWindow) {
  viewer_screen_ = Xvfb::start("640x480x24");
  if (viewer_screen_ == nullptr) GTEST_SKIP() << "no Xvfb display could be started";
  if (std::string(CORVEL_XCLIP_BINARY).empty()) GTEST_SKIP() << "xclip is not installed";
  const std::uint16_t port = start_host("test-pattern", nullptr);
  ASSERT_NE(port, 0);
  auto link = command({{"cmd", "create_pairing_link"}});
  ASSERT_TRUE(link && (*link)["ok"].is_string());
  std::string used = (*link)["ok"];
  // The same link with another token: one the host never gave.
  const auto token = used.find("&t=");
  ASSERT_NE(token, std::string::npos) << used;
  std::string unknown = used;
  unknown.replace(token + 3, 32, std::string(32, '0'));

  ::setenv("DISPLAY", viewer_screen_->name().c_str(), 1);
  viewer_ = Process::spawn({CORVEL_VIEWER_BINARY, "pair", unknown, "--connect", "127.0.0.1:" + std::to_string(port),
                            "--data-dir", (dir_ / "viewer").string(), "--size", "640x480", "--name", "Laptop"},
                           dir_ / "viewer.log", /*keep_display=*/true);
  ASSERT_TRUE(viewer_);
  EXPECT_EQ(viewer_line("prompt: "), "This link has expired or was used. Paste a new one.");
  viewer_display_ = XOpenDisplay(viewer_screen_->name().c_str());
  ASSERT_NE(viewer_display_, nullptr);
  EXPECT_TRUE(shows_text("viewer-link-used.ppm", 640, 480));
  EXPECT_FALSE(viewer_->has_exited()) << "the window closed by itself";

  // The good link pasted into the same window pairs.
  XTestFakeMotionEvent(viewer_display_, -1, 320, 240, CurrentTime);  // the keyboard follows the pointer
  XFlush(viewer_display_);
  ASSERT_TRUE(paste(used));
  auto request = next_host_line([](const json& j) { return j.value("type", "") == "pairRequest"; });
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["deviceName"], "Laptop");
  ASSERT_TRUE(viewer_line("confirmation code: "));
  ASSERT_TRUE(command({{"cmd", "respond_to_pairing"}, {"requestId", (*request)["requestId"]}, {"approved", true}}));
  ASSERT_TRUE(viewer_line("welcome: "));

  // Ended on the host: said so, and Enter connects again.
  ASSERT_TRUE(command({{"cmd", "disconnect"}}));
  EXPECT_EQ(viewer_line("prompt: "), "The session was ended on Desk. Press Enter to connect again, or paste a new link.");
  EXPECT_TRUE(shows_text("viewer-session-ended.ppm", 640, 480));
  press({XK_Return});
  ASSERT_TRUE(viewer_line("welcome: ")) << "Enter did not connect again";

  // Revoked on the host: the session ends, and connecting again says the
  // host no longer knows this computer.
  auto listed = command({{"cmd", "devices"}});
  ASSERT_TRUE(listed && (*listed)["ok"].is_array());
  const json devices = (*listed)["ok"];
  ASSERT_EQ(devices.size(), 1u);
  ASSERT_TRUE(command({{"cmd", "revoke_device"}, {"deviceId", devices[0]["deviceId"]}}));
  ASSERT_TRUE(viewer_line("prompt: "));
  press({XK_Return});
  EXPECT_EQ(viewer_line("prompt: "), "This computer is no longer paired with Desk. Paste a new link.");
  EXPECT_TRUE(shows_text("viewer-revoked.ppm", 640, 480));

  // A new link pasted there pairs again, under the name given.
  auto fresh = command({{"cmd", "create_pairing_link"}});
  ASSERT_TRUE(fresh && (*fresh)["ok"].is_string());
  ASSERT_TRUE(paste((*fresh)["ok"]));
  request = next_host_line([](const json& j) { return j.value("type", "") == "pairRequest"; });
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["deviceName"], "Laptop");
  ASSERT_TRUE(viewer_line("confirmation code: "));
  std::this_thread::sleep_for(300ms);  // drawn
  if (auto shot = screenshot(viewer_display_)) save(*shot, "viewer-code-after-new-link.ppm");
  ASSERT_TRUE(command({{"cmd", "respond_to_pairing"}, {"requestId", (*request)["requestId"]}, {"approved", true}}));
  EXPECT_TRUE(viewer_line("welcome: "));

  // Ctrl+Alt+C: the pointer captured, with its mark in the window.
  const auto before = screenshot(viewer_display_);
  press({XK_Control_L, XK_Alt_L, XK_c});
  EXPECT_EQ(viewer_line("pointer captured: "), "1");
  std::optional<Shot> marked;
  EXPECT_TRUE(wait_until([&] {
    marked = screenshot(viewer_display_);
    return before && marked &&
           text_pixels(*marked, 320, 0, 320, 40) > text_pixels(*before, 320, 0, 320, 40) + 100;
  })) << "no mark while the pointer is captured";
  if (marked) save(*marked, "viewer-pointer-captured.ppm");
  press({XK_Control_L, XK_Alt_L, XK_c});
  EXPECT_EQ(viewer_line("pointer captured: "), "0");
}

// Without a display the viewer says so and exits, instead of running unseen.
TEST_F(ViewerWindow, WithoutADisplayItSaysSoAndExits) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  auto viewer = Process::spawn({CORVEL_VIEWER_BINARY, "--data-dir", (dir_ / "viewer").string()},
                               dir_ / "viewer.log", /*keep_display=*/false);
  ASSERT_TRUE(viewer);
  EXPECT_EQ(viewer->wait_exit(), 1);
  EXPECT_NE(viewer->log().find("DISPLAY"), std::string::npos) << viewer->log();
}

}  // namespace
