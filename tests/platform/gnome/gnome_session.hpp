// A real headless GNOME session for the tests of the GNOME backend: its own
// session bus, PipeWire, WirePlumber and Mutter with one 1920×1080 virtual
// monitor, and a GStreamer window painting a known colour full screen. One
// per program (gnome_media_test.cpp registers it); the environment variables
// it sets (XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS, WAYLAND_DISPLAY) reach
// every child process the tests start.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/gnome/gnome_media.hpp"
#include "support/process.hpp"

// What the session's other test files reach of it (defined beside the
// environment's registration in gnome_media_test.cpp).
namespace gnome_test {
// The session's private runtime folder (logs go there).
std::filesystem::path session_dir();
std::string mutter_log();
// Kills Mutter at once (SIGKILL), as a crash would.
void kill_mutter();
// Starts Mutter and the painter again after kill_mutter; whether it is ready.
bool restart_mutter();
// Closes the painter's window, and opens it again.
void stop_painter();
bool start_painter();
}  // namespace gnome_test

namespace {

// The painted colour, as GStreamer's solid-color pattern takes it (ARGB).
constexpr const char* kPaintedArgb = "0xffff0000";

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
    ASSERT_TRUE(pipewire_ && wireplumber_);
    ::setenv("WAYLAND_DISPLAY", "wayland-test", 1);
    ASSERT_TRUE(start_mutter()) << (mutter_ ? mutter_->log() : "mutter did not start");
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

  // Mutter, ready when its Wayland socket and its remote desktop are there,
  // then the painter.
  bool start_mutter() {
    mutter_ = Process::spawn({"/usr/bin/mutter", "--headless", "--wayland", "--no-x11",
                              "--wayland-display=wayland-test", "--virtual-monitor", "1920x1080"},
                             dir_ / "mutter.log");
    if (!mutter_) return false;
    for (int i = 0; i < 200 && !ready(); ++i) std::this_thread::sleep_for(50ms);
    if (!ready()) return false;
    return start_painter();
  }

  bool start_painter() {
    painter_ = Process::spawn({"/usr/bin/gst-launch-1.0", "-q", "videotestsrc", "pattern=solid-color",
                               std::string("foreground-color=") + kPaintedArgb, "!",
                               "video/x-raw,width=1920,height=1080", "!", "waylandsink", "fullscreen=true"},
                              dir_ / "painter.log");
    return painter_ != nullptr;
  }

  void stop_painter() { painter_.reset(); }

  void kill_mutter() {
    if (!mutter_) return;
    mutter_->signal(SIGKILL);
    mutter_->wait_exit();
    painter_.reset();
    // Mutter leaves its socket behind when killed.
    std::error_code ignored;
    fs::remove(dir_ / "wayland-test", ignored);
    fs::remove(dir_ / "wayland-test.lock", ignored);
  }

  const fs::path& dir() const { return dir_; }
  std::string mutter_log() const { return mutter_ ? mutter_->log() : ""; }
  [[maybe_unused]] static inline GnomeSession* instance = nullptr;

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

[[maybe_unused]] std::unique_ptr<corvel::host::MediaSession> open_gnome_session() {
  auto platform = corvel::host::gnome::open_media_platform();
  EXPECT_TRUE(platform) << platform.error().display();
  if (!platform) return nullptr;
  EXPECT_EQ((*platform)->name(), "gnome");
  auto session = (*platform)->open_session();
  EXPECT_TRUE(session) << session.error().display() << "\n" << gnome_test::mutter_log();
  return session ? std::move(*session) : nullptr;
}

// The sizes of Mutter's monitors now, as DisplayConfig lists them.
[[maybe_unused]] std::vector<std::pair<int, int>> monitor_sizes() {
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

[[maybe_unused]] bool has_monitor(int width, int height) {
  for (const auto& size : monitor_sizes())
    if (size == std::pair{width, height}) return true;
  return false;
}

}  // namespace
