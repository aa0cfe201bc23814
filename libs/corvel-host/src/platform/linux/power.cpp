// Keeping the computer awake on Linux: a systemd-logind inhibitor, else the
// session's screensaver inhibition.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <string>

#include "corvel/core/log.hpp"
#include "corvel/host/platform/platform.hpp"
#include "platform/linux/dbus.hpp"

namespace corvel::host {

namespace {

constexpr int kCallMs = static_cast<int>(std::chrono::milliseconds(linux_dbus::kCallLimit).count());

// logind keeps the inhibitor while any copy of the descriptor is open.
class LogindInhibitor final : public KeepAwake {
 public:
  explicit LogindInhibitor(int fd) : fd_(fd) {}
  ~LogindInhibitor() override { ::close(fd_); }
  LogindInhibitor(const LogindInhibitor&) = delete;
  LogindInhibitor& operator=(const LogindInhibitor&) = delete;

 private:
  int fd_;
};

// The screensaver keeps the inhibition until UnInhibit or until our
// connection closes, so the connection is ours alone and lives as long.
class ScreenSaverInhibitor final : public KeepAwake {
 public:
  ScreenSaverInhibitor(linux_dbus::Connection connection, guint32 cookie)
      : connection_(std::move(connection)), cookie_(cookie) {}
  ~ScreenSaverInhibitor() override {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_.get(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
        "org.freedesktop.ScreenSaver", "UnInhibit", g_variant_new("(u)", cookie_), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, &error);
    if (reply != nullptr) {
      g_variant_unref(reply);
    } else {
      // Closing the connection below ends the inhibition all the same.
      core::log::get("power")->debug("{}", linux_dbus::error_from("screensaver UnInhibit", error).display());
    }
    g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
  }
  ScreenSaverInhibitor(const ScreenSaverInhibitor&) = delete;
  ScreenSaverInhibitor& operator=(const ScreenSaverInhibitor&) = delete;

 private:
  linux_dbus::Connection connection_;
  guint32 cookie_;
};

core::Result<std::unique_ptr<KeepAwake>> logind_inhibit(std::string_view reason) {
  auto connection = linux_dbus::connect(G_BUS_TYPE_SYSTEM);
  if (!connection) return core::fail(std::move(connection).error());
  GError* error = nullptr;
  GUnixFDList* fds = nullptr;
  const std::string why(reason);
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      connection->get(), "org.freedesktop.login1", "/org/freedesktop/login1",
      "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "idle:sleep", "Corvel", why.c_str(), "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, &fds, nullptr, &error);
  if (reply == nullptr) return core::fail(linux_dbus::error_from("logind Inhibit", error));
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  const int fd = fds != nullptr ? g_unix_fd_list_get(fds, index, &error) : -1;
  if (fds != nullptr) g_object_unref(fds);
  if (fd < 0) return core::fail(linux_dbus::error_from("logind Inhibit sent no descriptor", error));
  return std::unique_ptr<KeepAwake>(std::make_unique<LogindInhibitor>(fd));
}

core::Result<std::unique_ptr<KeepAwake>> screensaver_inhibit(std::string_view reason) {
  auto connection = linux_dbus::connect(G_BUS_TYPE_SESSION);
  if (!connection) return core::fail(std::move(connection).error());
  GError* error = nullptr;
  const std::string why(reason);
  GVariant* reply = g_dbus_connection_call_sync(
      connection->get(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
      "org.freedesktop.ScreenSaver", "Inhibit", g_variant_new("(ss)", "Corvel", why.c_str()),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, &error);
  if (reply == nullptr) return core::fail(linux_dbus::error_from("screensaver Inhibit", error));
  guint32 cookie = 0;
  g_variant_get(reply, "(u)", &cookie);
  g_variant_unref(reply);
  return std::unique_ptr<KeepAwake>(std::make_unique<ScreenSaverInhibitor>(std::move(*connection), cookie));
}

}  // namespace

core::Result<std::unique_ptr<KeepAwake>> keep_awake(std::string_view reason) {
  auto held = logind_inhibit(reason);
  if (held) return held;
  auto fallback = screensaver_inhibit(reason);
  if (fallback) return fallback;
  // Both refusals, the system's own words, as the reason a person reads
  // after "Couldn't change that setting: ".
  return core::fail(core::Error("neither the login manager nor the screen saver would keep this computer awake (" +
                                held.error().display() + "; " + fallback.error().display() + ")"));
}

}  // namespace corvel::host
