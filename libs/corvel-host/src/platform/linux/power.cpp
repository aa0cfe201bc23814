// Keeping the computer awake on Linux: a systemd-logind inhibitor, else
// GNOME's session manager inhibition, else the session's screensaver
// inhibition.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <string>

#include "corvel/core/log.hpp"
#include "corvel/host/platform/platform.hpp"
#include "platform/linux/dbus.hpp"

namespace corvel::host {

namespace {

// GIO takes its timeouts as an int of milliseconds, so the shared limit is converted once here for
// the calls below.
constexpr int kCallMs = static_cast<int>(std::chrono::milliseconds(linux_dbus::kCallLimit).count());

// logind keeps the inhibitor while any copy of the descriptor is open.
class LogindInhibitor final : public KeepAwake {
 public:
  // Takes ownership of `fd`, which must be a valid open descriptor; destroying the object closes
  // it and so ends the inhibition.
  explicit LogindInhibitor(int fd) : fd_(fd) {}
  ~LogindInhibitor() override { ::close(fd_); }
  // A copy would close the same descriptor twice, the second time perhaps after the process had
  // reused its number.
  LogindInhibitor(const LogindInhibitor&) = delete;
  LogindInhibitor& operator=(const LogindInhibitor&) = delete;

 private:
  int fd_;
};

// A session-bus inhibition named by a cookie: the service keeps it until
// it is released with that cookie or until our connection closes, so the
// connection is ours alone and lives as long.
struct CookieService {
  const char* label;  // for errors: "screensaver", "GNOME session manager"
  const char* name;
  const char* path;
  const char* interface;
  const char* release;  // the method that takes the cookie back
};

constexpr CookieService kScreenSaver{"screensaver", "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                     "org.freedesktop.ScreenSaver", "UnInhibit"};
constexpr CookieService kGnomeSession{"GNOME session manager", "org.gnome.SessionManager",
                                      "/org/gnome/SessionManager", "org.gnome.SessionManager", "Uninhibit"};
// org.gnome.SessionManager.Inhibit flags: 4 suspending, 8 marking the session idle.
constexpr guint32 kGnomeInhibitSuspendAndIdle = 4 | 8;

class CookieInhibitor final : public KeepAwake {
 public:
  CookieInhibitor(const CookieService& service, linux_dbus::Connection connection, guint32 cookie)
      : service_(service), connection_(std::move(connection)), cookie_(cookie) {}
  ~CookieInhibitor() override {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_.get(), service_.name, service_.path,
                                                  service_.interface, service_.release,
                                                  g_variant_new("(u)", cookie_), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  kCallMs, nullptr, &error);
    if (reply != nullptr) {
      g_variant_unref(reply);
    } else {
      // Closing the connection below ends the inhibition all the same.
      core::log::get("power")->debug(
          "{}", linux_dbus::error_from(std::string(service_.label) + " " + service_.release, error).display());
    }
    g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
  }
  CookieInhibitor(const CookieInhibitor&) = delete;
  CookieInhibitor& operator=(const CookieInhibitor&) = delete;

 private:
  const CookieService& service_;
  linux_dbus::Connection connection_;
  guint32 cookie_;
};

// Calls `service`'s Inhibit with `parameters` on a connection of its own.
core::Result<std::unique_ptr<KeepAwake>> cookie_inhibit(const CookieService& service, GVariant* parameters) {
  auto connection = linux_dbus::connect(G_BUS_TYPE_SESSION);
  if (!connection) {
    g_variant_unref(g_variant_ref_sink(parameters));
    return core::fail(std::move(connection).error());
  }
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection->get(), service.name, service.path, service.interface,
                                                "Inhibit", parameters, G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, &error);
  if (reply == nullptr) return core::fail(linux_dbus::error_from(std::string(service.label) + " Inhibit", error));
  guint32 cookie = 0;
  g_variant_get(reply, "(u)", &cookie);
  g_variant_unref(reply);
  return std::unique_ptr<KeepAwake>(std::make_unique<CookieInhibitor>(service, std::move(*connection), cookie));
}

// Asks over the system bus for a lock on both idling and sleeping. The connection stays local to
// this function, because the lock follows the returned descriptor and not the caller's place on
// the bus.
core::Result<std::unique_ptr<KeepAwake>> logind_inhibit(std::string_view reason) {
  auto connection = linux_dbus::connect(G_BUS_TYPE_SYSTEM);
  if (!connection) return core::fail(std::move(connection).error());
  GError* error = nullptr;
  GUnixFDList* fds = nullptr;
  // A string_view need not end in a zero, but the "s" format reads up to one, so the text is
  // copied.
  const std::string why(reason);
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      connection->get(), "org.freedesktop.login1", "/org/freedesktop/login1",
      "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "idle:sleep", "Corvel", why.c_str(), "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, &fds, nullptr, &error);
  if (reply == nullptr) return core::fail(linux_dbus::error_from("logind Inhibit", error));
  // "h" carries an index into the descriptor list that comes beside the reply, not a descriptor
  // itself.
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  // g_unix_fd_list_get returns a duplicate, so the descriptor outlives the list released on the
  // next line.
  const int fd = fds != nullptr ? g_unix_fd_list_get(fds, index, &error) : -1;
  if (fds != nullptr) g_object_unref(fds);
  if (fd < 0) return core::fail(linux_dbus::error_from("logind Inhibit sent no descriptor", error));
  return std::unique_ptr<KeepAwake>(std::make_unique<LogindInhibitor>(fd));
}

}  // namespace

core::Result<std::unique_ptr<KeepAwake>> keep_awake(std::string_view reason) {
  auto held = logind_inhibit(reason);
  if (held) return held;
  const std::string why(reason);
  // No window of ours to name: toplevel XID 0.
  auto gnome = cookie_inhibit(kGnomeSession, g_variant_new("(susu)", "Corvel", 0U, why.c_str(),
                                                           kGnomeInhibitSuspendAndIdle));
  if (gnome) return gnome;
  auto fallback = cookie_inhibit(kScreenSaver, g_variant_new("(ss)", "Corvel", why.c_str()));
  if (fallback) return fallback;
  // The refusals, the system's own words, as the reason a person reads
  // after "Couldn't change that setting: ".
  return core::fail(core::Error("neither the login manager, the GNOME session manager nor the screen saver would "
                                "keep this computer awake (" +
                                held.error().display() + "; " + gnome.error().display() + "; " +
                                fallback.error().display() + ")"));
}

}  // namespace corvel::host
