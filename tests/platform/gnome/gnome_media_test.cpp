// The GNOME backend against a real headless Mutter started for the tests:
// its own session bus, PipeWire, WirePlumber and Mutter with one 1920×1080
// virtual monitor, a GStreamer window painting a known colour full screen.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/gnome/gnome_media.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using corvel::host::DisplayInfo;
using corvel::host::MediaSession;
using corvel::host::PictureKind;
using corvel::host::ScreenCapture;
namespace gnome = corvel::host::gnome;

// One GNOME session for the whole program: starting Mutter takes seconds.
class GnomeSession : public ::testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/corvel-gnome-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ::chmod(dir_.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    ::unsetenv("DISPLAY");
    bus_ = Process::spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address"}, dir_ / "dbus.log");
    ASSERT_NE(bus_, nullptr);
    const auto address = bus_->read_line();
    ASSERT_TRUE(address) << bus_->log();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
    pipewire_ = Process::spawn({"/usr/bin/pipewire"}, dir_ / "pipewire.log");
    wireplumber_ = Process::spawn({"/usr/bin/wireplumber"}, dir_ / "wireplumber.log");
    mutter_ = Process::spawn({"/usr/bin/mutter", "--headless", "--wayland", "--no-x11", "--wayland-display=wayland-test",
                              "--virtual-monitor", "1920x1080"},
                             dir_ / "mutter.log");
    ASSERT_TRUE(pipewire_ && wireplumber_ && mutter_);
    // Ready when Mutter's Wayland socket and its screen cast are there.
    ::setenv("WAYLAND_DISPLAY", "wayland-test", 1);
    for (int i = 0; i < 200 && !ready(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(ready()) << mutter_->log();
    painter_ = Process::spawn({"/usr/bin/gst-launch-1.0", "-q", "videotestsrc", "pattern=solid-color",
                               "foreground-color=0xffff0000", "!", "video/x-raw,width=1920,height=1080", "!",
                               "waylandsink", "fullscreen=true"},
                              dir_ / "painter.log");
    ASSERT_NE(painter_, nullptr);
  }

  void TearDown() override {
    painter_.reset();
    mutter_.reset();
    wireplumber_.reset();
    pipewire_.reset();
    bus_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  static std::string mutter_log() { return instance->mutter_ ? instance->mutter_->log() : ""; }
  static GnomeSession* instance;

 private:
  bool ready() {
    if (!fs::exists(dir_ / "wayland-test")) return false;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", "org.gnome.Mutter.RemoteDesktop"),
                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply != nullptr) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owned != FALSE;
  }

  fs::path dir_;
  std::unique_ptr<Process> bus_, pipewire_, wireplumber_, mutter_, painter_;
};
GnomeSession* GnomeSession::instance = nullptr;

const auto* const environment = [] {
  auto* session = new GnomeSession();
  GnomeSession::instance = session;
  return ::testing::AddGlobalTestEnvironment(session);
}();

std::unique_ptr<MediaSession> open_session() {
  auto platform = gnome::open_media_platform();
  EXPECT_TRUE(platform) << platform.error().display();
  if (!platform) return nullptr;
  EXPECT_EQ((*platform)->name(), "gnome");
  auto session = (*platform)->open_session();
  EXPECT_TRUE(session) << session.error().display() << "\n" << GnomeSession::mutter_log();
  return session ? std::move(*session) : nullptr;
}

// Grabs until a picture whose middle pixel is `bgr` comes (any picture
// without one), or 10 s pass.
struct Seen {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PictureKind kind = PictureKind::I420;
  std::uint32_t middle = 0;  // B, G, R bytes of the middle pixel, B lowest
};
Seen grab_until(ScreenCapture& capture, std::optional<std::uint32_t> bgr) {
  Seen seen;
  const auto end = ScreenCapture::Clock::now() + 10s;
  while (ScreenCapture::Clock::now() < end) {
    auto changed = capture.wait_for_change(ScreenCapture::Clock::now() + 500ms);
    EXPECT_TRUE(changed) << changed.error().display();
    if (!changed) return seen;
    auto grab = capture.grab();
    EXPECT_TRUE(grab) << grab.error().display();
    if (!grab) return seen;
    if (!*grab) continue;
    const auto& picture = *(*grab)->picture;
    const auto& plane = picture.planes()[0];
    const std::uint8_t* pixel =
        plane.data + std::size_t(picture.height() / 2) * std::size_t(plane.stride) + std::size_t(picture.width() / 2) * 4;
    seen = {picture.width(), picture.height(), picture.kind(),
            std::uint32_t(pixel[0]) | std::uint32_t(pixel[1]) << 8 | std::uint32_t(pixel[2]) << 16};
    if (!bgr || seen.middle == *bgr) return seen;
  }
  return seen;
}

TEST(GnomeMedia, MainDisplayIsListedAtItsSize) {
  auto session = open_session();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->pixel_scale(), 1U);
  auto displays = session->shareable_displays();
  ASSERT_TRUE(displays) << displays.error().display();
  ASSERT_EQ(displays->size(), 1U);
  EXPECT_EQ((*displays)[0].id, session->main_display_id());
  EXPECT_EQ((*displays)[0].width, 1920U);
  EXPECT_EQ((*displays)[0].height, 1080U);
  const auto bounds = session->poster()->main_display_bounds();
  EXPECT_EQ(bounds.width, 1920);
  EXPECT_EQ(bounds.height, 1080);
}

TEST(GnomeMedia, CapturesThePaintedScreen) {
  auto session = open_session();
  ASSERT_NE(session, nullptr);
  auto capture = gnome::open_raw_capture(*session, session->main_display_id());
  ASSERT_NE(capture, nullptr);
  auto started = capture->start();
  ASSERT_TRUE(started) << started.error().display();
  const auto seen = grab_until(*capture, 0xff0000);
  EXPECT_EQ(seen.width, 1920U);
  EXPECT_EQ(seen.height, 1080U);
  EXPECT_EQ(seen.kind, PictureKind::Bgrx);
  EXPECT_EQ(seen.middle, 0xff0000U) << "middle pixel (B lowest) " << std::hex << seen.middle;
}

// The sizes of Mutter's monitors now, as DisplayConfig lists them.
std::vector<std::pair<int, int>> monitor_sizes() {
  std::vector<std::pair<int, int>> sizes;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return sizes;
  GVariant* state = g_dbus_connection_call_sync(
      bus, "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig", "org.gnome.Mutter.DisplayConfig",
      "GetCurrentState", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (state != nullptr) {
    GVariant* monitors = g_variant_get_child_value(state, 1);
    for (gsize i = 0; i < g_variant_n_children(monitors); ++i) {
      GVariant* monitor = g_variant_get_child_value(monitors, i);
      GVariant* modes = g_variant_get_child_value(monitor, 1);
      if (g_variant_n_children(modes) > 0) {
        gint32 width = 0;
        gint32 height = 0;
        GVariant* mode = g_variant_get_child_value(modes, 0);
        g_variant_get_child(mode, 1, "i", &width);
        g_variant_get_child(mode, 2, "i", &height);
        sizes.emplace_back(width, height);
        g_variant_unref(mode);
      }
      g_variant_unref(modes);
      g_variant_unref(monitor);
    }
    g_variant_unref(monitors);
    g_variant_unref(state);
  }
  g_object_unref(bus);
  return sizes;
}

bool has_monitor(int width, int height) {
  for (const auto& size : monitor_sizes())
    if (size == std::pair{width, height}) return true;
  return false;
}

TEST(GnomeMedia, FittedDisplayIsAVirtualMonitorOfItsSizeGoneAfterTheSession) {
  {
    auto session = open_session();
    ASSERT_NE(session, nullptr);
    auto fitted = session->start_fitted_display(1280, 800);
    ASSERT_TRUE(fitted) << fitted.error().display();
    const auto id = (*fitted)->display_id();
    EXPECT_NE(id, session->main_display_id());
    auto displays = session->shareable_displays();
    ASSERT_TRUE(displays) << displays.error().display();
    ASSERT_EQ(displays->size(), 2U);
    EXPECT_EQ((*displays)[1].id, id);
    EXPECT_EQ((*displays)[1].width, 1280U);
    EXPECT_EQ((*displays)[1].height, 800U);
    auto capture = gnome::open_raw_capture(*session, id);
    ASSERT_NE(capture, nullptr);
    auto started = capture->start();
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_TRUE(has_monitor(1280, 800));
    // The virtual monitor extends the desktop: the main one is still there.
    EXPECT_TRUE(has_monitor(1920, 1080));
    const auto seen = grab_until(*capture, std::nullopt);  // whatever it shows, at its size
    EXPECT_EQ(seen.width, 1280U);
    EXPECT_EQ(seen.height, 800U);
    capture.reset();
    fitted->reset();
  }
  EXPECT_FALSE(has_monitor(1280, 800));
  EXPECT_TRUE(has_monitor(1920, 1080));
}

}  // namespace
