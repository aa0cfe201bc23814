// The wlroots backend against a real headless sway that each test starts as
// the unprivileged user "corvel-test" (sway refuses root): the program
// re-runs itself as that user when started as root, since the Wayland
// socket is that user's.
#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvel/core/wire/protocol.hpp"
#include "platform/linux/wlroots/screencopy_capture.hpp"
#include "platform/linux/wlroots/sway_ipc.hpp"
#include "platform/linux/wlroots/virtual_input.hpp"
#include "platform/linux/wlroots/wayland.hpp"
#include "platform/linux/wlroots/wlroots_media.hpp"
#include "platform/wlroots/sway.hpp"

namespace {

using namespace std::chrono_literals;
using corvel::host::wlroots::Clock;
using corvel::host::wlroots::testing::Sway;
using corvel::host::wlroots::testing::Wev;
using corvel::host::wlroots::testing::read_all;
using corvel::host::wlroots::testing::wait_for_text;
namespace fs = std::filesystem;
namespace wl = corvel::host::wlroots;
namespace host = corvel::host;

constexpr const char* kUser = "corvel-test";

// Root re-runs this program as the test user, with a private runtime folder.
const bool rerun_as_user = [] {
  if (geteuid() != 0) return false;
  if (getpwnam(kUser) == nullptr && std::system("useradd -m corvel-test") != 0) std::_Exit(2);
  const passwd* user = getpwnam(kUser);
  const std::string runtime = "/tmp/corvel-test-runtime-" + std::to_string(getpid());
  mkdir(runtime.c_str(), 0700);
  if (chown(runtime.c_str(), user->pw_uid, user->pw_gid) != 0) std::_Exit(2);
  std::ifstream cmdline("/proc/self/cmdline");
  std::vector<std::string> args = {"/usr/sbin/runuser", "-u", kUser, "--", "env", "XDG_RUNTIME_DIR=" + runtime,
                                   "HOME=" + std::string(user->pw_dir)};
  args.push_back(fs::read_symlink("/proc/self/exe").string());
  std::string arg;
  bool first = true;
  while (std::getline(cmdline, arg, '\0')) {
    if (!first) args.push_back(arg);
    first = false;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    execv(argv[0], argv.data());
    std::_Exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  fs::remove_all(runtime);
  std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}();

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};

Rgb pixel(const host::Picture& picture, std::uint32_t x, std::uint32_t y) {
  const auto& plane = picture.planes()[0];
  const std::uint8_t* p = plane.data + static_cast<std::ptrdiff_t>(y) * plane.stride + std::ptrdiff_t{x} * 4;
  if (picture.kind() == host::PictureKind::Bgrx) return {p[2], p[1], p[0]};
  return {p[0], p[1], p[2]};
}

// Writes `picture` as a PPM for a look at it.
void save(const host::Picture& picture, const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << picture.width() << " " << picture.height() << "\n255\n";
  for (std::uint32_t y = 0; y < picture.height(); ++y) {
    for (std::uint32_t x = 0; x < picture.width(); ++x) {
      const auto c = pixel(picture, x, y);
      out.put(static_cast<char>(c.r)).put(static_cast<char>(c.g)).put(static_cast<char>(c.b));
    }
  }
}

// Waits for the next change and grabs it.
std::unique_ptr<host::Picture> next_picture(host::ScreenCapture& capture) {
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    auto changed = capture.wait_for_change(deadline);
    if (!changed) {
      ADD_FAILURE() << changed.error().display();
      return nullptr;
    }
    if (!*changed) continue;
    auto grabbed = capture.grab();
    if (!grabbed || !*grabbed) continue;
    return std::move((*grabbed)->picture);
  }
  return nullptr;
}

TEST(WlrootsCapture, GrabsThePaintedOutputAndFollowsItsChanges) {
  Sway sway("#ff0000");
  ASSERT_TRUE(sway.ready());
  auto capture = wl::make_screencopy_capture("HEADLESS-1");
  ASSERT_TRUE(capture->start().ok());
  // sway's own grey comes first, until swaybg has painted.
  auto first = next_picture(*capture);
  for (int i = 0; i < 20 && first && pixel(*first, 320, 240) != Rgb{255, 0, 0}; ++i) first = next_picture(*capture);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->width(), 640U);
  EXPECT_EQ(first->height(), 480U);
  EXPECT_TRUE(first->borrowed());
  save(*first, fs::path(std::getenv("XDG_RUNTIME_DIR")).parent_path() / "corvel-wlroots-red.ppm");
  for (auto [x, y] : {std::pair{320U, 240U}, {639U, 479U}, {10U, 470U}}) {
    EXPECT_EQ(pixel(*first, x, y), (Rgb{255, 0, 0})) << x << "," << y;
  }
  // A still screen answers no copy (once swaybg's last commits have landed:
  // a few at most); a repaint answers the new colour.
  auto still = capture->wait_for_change(Clock::now() + 300ms);
  for (int settling = 0; settling < 3 && still.ok() && *still; ++settling) {
    auto again = capture->grab();
    ASSERT_TRUE(again.ok());
    if (*again) {
      EXPECT_EQ(pixel(*(*again)->picture, 320, 240), (Rgb{255, 0, 0}));
    }
    still = capture->wait_for_change(Clock::now() + 300ms);
  }
  ASSERT_TRUE(still.ok());
  EXPECT_FALSE(*still);
  ASSERT_TRUE(wl::sway_command(sway.socket(), "output HEADLESS-1 bg #0000ff solid_color").ok());
  std::unique_ptr<host::Picture> blue;
  for (int i = 0; i < 10 && (!blue || pixel(*blue, 320, 240) != Rgb{0, 0, 255}); ++i) blue = next_picture(*capture);
  ASSERT_NE(blue, nullptr);
  EXPECT_EQ(pixel(*blue, 320, 240), (Rgb{0, 0, 255}));
}

TEST(WlrootsCapture, EndsWithAnErrorWhenTheCompositorGoes) {
  Sway sway("#00ff00");
  ASSERT_TRUE(sway.ready());
  auto capture = wl::make_screencopy_capture("HEADLESS-1");
  ASSERT_TRUE(capture->start().ok());
  ASSERT_NE(next_picture(*capture), nullptr);
  sway.stop();
  const auto deadline = Clock::now() + 10s;
  bool failed = false;
  while (!failed && Clock::now() < deadline) {
    auto changed = capture->wait_for_change(deadline);
    failed = !changed.ok() || !capture->grab().ok();
  }
  EXPECT_TRUE(failed);
}

TEST(WlrootsCapture, InterruptWakesAWait) {
  Sway sway("#ff0000");
  ASSERT_TRUE(sway.ready());
  auto capture = wl::make_screencopy_capture("HEADLESS-1");
  ASSERT_TRUE(capture->start().ok());
  ASSERT_NE(next_picture(*capture), nullptr);
  std::thread waker([&] { capture->interrupt(); });
  // Far deadline: only the interrupt (or a change) ends the wait.
  auto changed = capture->wait_for_change(Clock::now() + 60s);
  waker.join();
  ASSERT_TRUE(changed.ok());
  EXPECT_FALSE(*changed);
}

TEST(WlrootsPlatform, FailsPlainlyWithoutAWaylandDisplay) {
  const char* before = std::getenv("WAYLAND_DISPLAY");
  const std::string kept = before != nullptr ? before : "";
  unsetenv("WAYLAND_DISPLAY");
  auto platform = wl::open_media_platform();
  if (!kept.empty()) setenv("WAYLAND_DISPLAY", kept.c_str(), 1);
  ASSERT_FALSE(platform.ok());
  EXPECT_NE(platform.error().text().find("WAYLAND_DISPLAY"), std::string::npos);
}

}  // namespace

namespace {

TEST(WlrootsSession, PostsKeysWithShiftButtonsAndScrollingToTheFocusedClient) {
  Sway sway("#000000");
  ASSERT_TRUE(sway.ready());
  auto platform = wl::open_media_platform();
  ASSERT_TRUE(platform.ok()) << platform.error().display();
  auto session = (*platform)->open_session();
  ASSERT_TRUE(session.ok()) << session.error().display();
  auto poster = (*session)->poster();
  ASSERT_NE(poster, nullptr);
  const Wev wev;
  const fs::path& log = wev.log();
  ASSERT_TRUE(wait_for_text(log, "wl_keyboard] enter"));
  const auto bounds = poster->main_display_bounds();
  EXPECT_EQ(bounds, (host::Rect{{0, 0}, 640, 480}));
  auto source = poster->create_source();
  ASSERT_NE(source, nullptr);
  const host::Point middle{320, 240};
  poster->post_move(*source, host::MoveEvent{middle, 0, 0, {}, {}});
  poster->post_button(*source, host::ButtonEvent{corvel::core::MouseButton::Left, true, middle, 1, {}});
  poster->post_button(*source, host::ButtonEvent{corvel::core::MouseButton::Left, false, middle, 1, {}});
  poster->post_key(*source, host::KeyEvent{host::UsagePage::Keyboard, 0xE1, true, host::Modifiers::Shift});
  poster->post_key(*source, host::KeyEvent{host::UsagePage::Keyboard, 0x04, true, host::Modifiers::Shift});
  poster->post_key(*source, host::KeyEvent{host::UsagePage::Keyboard, 0x04, false, host::Modifiers::Shift});
  poster->post_key(*source, host::KeyEvent{host::UsagePage::Keyboard, 0xE1, false, {}});
  poster->post_scroll(*source, host::ScrollEvent{-100, 0});
  EXPECT_TRUE(wait_for_text(log, "sym: A"));
  EXPECT_TRUE(wait_for_text(log, "button: 272"));
  EXPECT_TRUE(wait_for_text(log, "discrete: 2"));
}

TEST(WlrootsSession, FittedOutputIsMadeSizedParkedAndReused) {
  Sway sway("#000000");
  ASSERT_TRUE(sway.ready());
  auto platform = wl::open_media_platform();
  ASSERT_TRUE(platform.ok());
  ASSERT_TRUE((*platform)->fitted_display_available());
  std::uint32_t first_id = 0;
  for (auto [w, h] : {std::pair{1280U, 720U}, {720U, 1280U}}) {
    auto session = (*platform)->open_session();
    ASSERT_TRUE(session.ok());
    auto fitted = (*session)->start_fitted_display(w, h);
    ASSERT_TRUE(fitted.ok()) << fitted.error().display();
    auto displays = (*session)->shareable_displays();
    ASSERT_TRUE(displays.ok());
    bool listed = false;
    for (const auto& d : *displays) listed |= d.id == (*fitted)->display_id() && d.width == w && d.height == h;
    EXPECT_TRUE(listed) << w << "x" << h;
    if (first_id == 0) first_id = (*fitted)->display_id();
    EXPECT_EQ((*fitted)->display_id(), first_id);  // the same output, reused
    fitted->reset();
    auto after = (*session)->shareable_displays();
    ASSERT_TRUE(after.ok());
    for (const auto& d : *after) EXPECT_NE(d.id, first_id);  // parked, not listed
  }
}

}  // namespace

namespace {

// A virtual keyboard of layout `layout` on the seat, standing in for the
// user's own keyboard (the test sway has none): made, given its keymap and
// used once, since sway announces the keymap of the keyboard used last.
struct StandInKeyboard {
  std::unique_ptr<wl::Connection> connection;
  wl::zwp_virtual_keyboard_v1* keyboard = nullptr;

  ~StandInKeyboard() {
    if (keyboard != nullptr) wl::virtual_keyboard_destroy(keyboard);
  }

  corvel::core::Result<void> make(const char* layout) {
    auto opened = wl::Connection::open();
    if (!opened) return corvel::core::fail(std::move(opened).error());
    connection = std::move(*opened);
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_rule_names names{"evdev", "pc105", layout, "", ""};
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (keymap == nullptr) return corvel::core::fail(corvel::core::Error("no keymap for the stand-in"));
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    const std::size_t size = std::strlen(text) + 1;
    const int fd = memfd_create("stand-in-keymap", MFD_CLOEXEC);
    const bool written = fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) == 0 &&
                         pwrite(fd, text, size, 0) == static_cast<ssize_t>(size);
    std::free(text);
    xkb_keymap_unref(keymap);
    xkb_context_unref(context);
    if (!written) {
      if (fd >= 0) close(fd);
      return corvel::core::fail(corvel::core::Error("cannot write the stand-in's keymap"));
    }
    keyboard = wl::virtual_keyboard_create(connection->keyboard_manager(), connection->seat());
    wl::virtual_keyboard_keymap(keyboard, 1, fd, static_cast<std::uint32_t>(size));
    close(fd);
    if (auto done = connection->roundtrip(Clock::now() + 5s); !done) return done;
    wl::virtual_keyboard_key(keyboard, 0, KEY_LEFTSHIFT, WL_KEYBOARD_KEY_STATE_PRESSED);
    wl::virtual_keyboard_key(keyboard, 0, KEY_LEFTSHIFT, WL_KEYBOARD_KEY_STATE_RELEASED);
    return connection->roundtrip(Clock::now() + 5s);
  }
};

// A session's keyboard on a sway with no keyboards types `usage` into wev,
// which shows `expected_sym`.
void expect_typed(std::uint16_t usage, const std::string& expected_sym) {
  auto platform = wl::open_media_platform();
  ASSERT_TRUE(platform.ok()) << platform.error().display();
  auto session = (*platform)->open_session();
  ASSERT_TRUE(session.ok()) << session.error().display();
  auto poster = (*session)->poster();
  ASSERT_NE(poster, nullptr);
  const Wev wev;
  ASSERT_TRUE(wait_for_text(wev.log(), "wl_keyboard] enter"));
  auto source = poster->create_source();
  ASSERT_NE(source, nullptr);
  poster->post_key(*source, host::KeyEvent{host::UsagePage::Keyboard, usage, true, {}});
  poster->post_key(*source, host::KeyEvent{host::UsagePage::Keyboard, usage, false, {}});
  EXPECT_TRUE(wait_for_text(wev.log(), "sym: " + expected_sym + " ")) << read_all(wev.log());
}

// Clears XKB_DEFAULT_* for one test and puts them back as they were after.
class NoDefaultLayout {
 public:
  NoDefaultLayout() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      kept_.emplace_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
  }
  ~NoDefaultLayout() {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (kept_[i]) {
        setenv(kNames[i], kept_[i]->c_str(), 1);
      } else {
        unsetenv(kNames[i]);
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"XKB_DEFAULT_RULES", "XKB_DEFAULT_MODEL", "XKB_DEFAULT_LAYOUT",
                                           "XKB_DEFAULT_VARIANT", "XKB_DEFAULT_OPTIONS"};
  std::vector<std::optional<std::string>> kept_;
};

TEST(WlrootsKeymap, TheSeatAnnouncesTheKeymapOfTheKeyboardUsedLast) {
  Sway sway("#000000");
  ASSERT_TRUE(sway.ready());
  auto probe = wl::Connection::open();
  ASSERT_TRUE(probe.ok()) << probe.error().display();
  // No keyboard yet: nothing to read, and no error.
  auto none = (*probe)->seat_keymap(Clock::now() + 5s);
  ASSERT_TRUE(none.ok()) << none.error().display();
  EXPECT_FALSE(none->has_value());
  StandInKeyboard german;
  auto made = german.make("de");
  ASSERT_TRUE(made.ok()) << made.error().display();
  auto announced = (*probe)->seat_keymap(Clock::now() + 5s);
  ASSERT_TRUE(announced.ok()) << announced.error().display();
  ASSERT_TRUE(announced->has_value());
  // The keymap is the stand-in's: its KEY_Y is Z, as in the German layout.
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_keymap* keymap =
      xkb_keymap_new_from_string(context, (*announced)->c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  ASSERT_NE(keymap, nullptr);
  const xkb_keysym_t* syms = nullptr;
  const int count = xkb_keymap_key_get_syms_by_level(keymap, KEY_Y + 8, 0, 0, &syms);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(syms[0], XKB_KEY_z);
  xkb_keymap_unref(keymap);
  xkb_context_unref(context);
}

TEST(WlrootsKeymap, TypesWithTheLayoutOfTheUsersKeyboard) {
  const NoDefaultLayout no_default;
  Sway sway("#000000");
  ASSERT_TRUE(sway.ready());
  StandInKeyboard german;
  auto made = german.make("de");
  ASSERT_TRUE(made.ok()) << made.error().display();
  // The key labelled Y on a US keyboard is Z in the German layout.
  expect_typed(0x1C, "z");
}

TEST(WlrootsKeymap, TypesUsWithoutAnyLayoutToRead) {
  const NoDefaultLayout no_default;
  Sway sway("#000000");
  ASSERT_TRUE(sway.ready());
  expect_typed(0x1C, "y");
}

TEST(WlrootsKeymap, FallsBackToTheDefaultLayoutWhenTheSeatHasNoKeyboard) {
  const NoDefaultLayout no_default;
  setenv("XKB_DEFAULT_LAYOUT", "de", 1);
  Sway sway("#000000");
  ASSERT_TRUE(sway.ready());
  expect_typed(0x1C, "z");
}

}  // namespace
