// Private D-Bus buses and fake services for tests of the code that talks to
// the session and system buses. A `PrivateBus` is a dbus-daemon of the test's
// own, on a socket in a fresh directory, ended by its PID; a `FakeService`
// owns a well-known name on it and answers method calls from a thread of its
// own with whatever the test's handler returns.
#pragma once

#include <gio/gio.h>
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvel/host/platform/child_process.hpp"

namespace corvel::testing {

class PrivateBus {
 public:
  // Starts a bus daemon (session configuration) on a socket of its own; an
  // empty address() when it could not be started within a few seconds.
  PrivateBus() {
    using namespace std::chrono_literals;
    char pattern[] = "/tmp/corvel-bus-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    const std::string socket = (dir_ / "bus").string();
    auto child = host::ChildProcess::spawn(
        "/usr/bin/dbus-daemon", {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket});
    if (!child) return;
    child_ = std::move(*child);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && !child_->has_exited()) {
      if (std::filesystem::exists(socket)) {
        address_ = "unix:path=" + socket;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ~PrivateBus() {
    if (child_) {
      child_->terminate();
      child_->wait();
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<host::ChildProcess> child_;
  std::string address_;
};

// One received method call, and how to answer it.
struct MethodCall {
  std::string method;
  GVariant* parameters;  // borrowed for the handler's duration
};
struct MethodReply {
  GVariant* value = nullptr;  // floating or owned: handed to GIO
  std::vector<int> fds;       // sent with the reply, then closed here
  std::string error;          // non-empty: answered as a D-Bus error with this text
};
inline MethodReply reply(GVariant* value, std::vector<int> fds = {}) {
  return MethodReply{value, std::move(fds), {}};
}
inline MethodReply refuse(std::string text) { return MethodReply{nullptr, {}, std::move(text)}; }
using MethodHandler = std::function<MethodReply(const MethodCall&)>;

class FakeService {
 public:
  // Owns `name` on the bus at `address` and serves `interface_xml` (one
  // <interface> element) at `object_path`.
  FakeService(const std::string& address, std::string name, std::string object_path,
              std::string interface_xml, MethodHandler handler)
      : name_(std::move(name)),
        path_(std::move(object_path)),
        xml_("<node>" + std::move(interface_xml) + "</node>"),
        handler_(std::move(handler)) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this, address] { run(address); });
    std::unique_lock lock(mutex_);
    ready_changed_.wait_for(lock, std::chrono::seconds(10), [this] { return started_; });
  }
  ~FakeService() {
    g_main_loop_quit(loop_);
    g_main_context_wakeup(context_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Whether the name is owned and the object registered.
  bool ready() {
    std::lock_guard lock(mutex_);
    return ready_;
  }

  // Broadcasts the signal `signal` of `interface` from the object, as the
  // real service would; false when the service is not on the bus.
  bool emit_signal(const char* interface, const char* signal, GVariant* args) {
    std::lock_guard lock(mutex_);
    if (connection_ == nullptr) {
      g_variant_unref(g_variant_ref_sink(args));
      return false;
    }
    return g_dbus_connection_emit_signal(connection_, nullptr, path_.c_str(), interface, signal, args, nullptr) !=
           FALSE;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* service = static_cast<FakeService*>(self);
    MethodReply reply = service->handler_(MethodCall{method, parameters});
    if (!reply.error.empty()) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 reply.error.c_str());
      return;
    }
    if (reply.fds.empty()) {
      g_dbus_method_invocation_return_value(invocation, reply.value);
      return;
    }
    GUnixFDList* list = g_unix_fd_list_new();
    for (const int fd : reply.fds) {
      g_unix_fd_list_append(list, fd, nullptr);  // a duplicate
      ::close(fd);
    }
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, reply.value, list);
    g_object_unref(list);
  }

  void run(const std::string& address) {
    g_main_context_push_thread_default(context_);
    bool ok = false;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = nullptr;
    guint registration = 0;
    if (connection != nullptr) {
      g_dbus_connection_set_exit_on_close(connection, FALSE);
      node = g_dbus_node_info_new_for_xml(xml_.c_str(), nullptr);
      static const GDBusInterfaceVTable kTable = {&FakeService::on_call, nullptr, nullptr, {}};
      if (node != nullptr && node->interfaces != nullptr && node->interfaces[0] != nullptr) {
        registration = g_dbus_connection_register_object(connection, path_.c_str(), node->interfaces[0],
                                                         &kTable, this, nullptr, nullptr);
      }
      GVariant* owned = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", name_.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (owned != nullptr) {
        guint32 answer = 0;
        g_variant_get(owned, "(u)", &answer);
        g_variant_unref(owned);
        ok = registration != 0 && answer == 1;  // primary owner
      }
    }
    {
      std::lock_guard lock(mutex_);
      ready_ = ok;
      started_ = true;
      if (ok) connection_ = connection;
    }
    ready_changed_.notify_all();
    if (ok) g_main_loop_run(loop_);
    {
      std::lock_guard lock(mutex_);
      connection_ = nullptr;
    }
    if (registration != 0) g_dbus_connection_unregister_object(connection, registration);
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (connection != nullptr) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_context_pop_thread_default(context_);
  }

  std::string name_;
  std::string path_;
  std::string xml_;
  MethodHandler handler_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable ready_changed_;
  bool started_ = false;
  bool ready_ = false;
  GDBusConnection* connection_ = nullptr;  // while the service runs
  std::thread thread_;
};

inline constexpr const char* kLogindXml =
    "<interface name='org.freedesktop.login1.Manager'>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
    "</interface>";

// A systemd-logind that hands out the write end of a pipe for each inhibitor
// and keeps the read end: an inhibitor is held while its read end sees no end
// of file, that is while any copy of the descriptor is open.
class FakeLogind {
 public:
  explicit FakeLogind(const std::string& address)
      : service_(std::make_unique<FakeService>(address, "org.freedesktop.login1", "/org/freedesktop/login1",
                                               kLogindXml,
                                               [this](const MethodCall& call) { return inhibit(call); })) {}
  ~FakeLogind() {
    service_.reset();  // no call runs once the pipes go
    for (const int fd : read_ends_) ::close(fd);
  }
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  bool ready() { return service_->ready(); }

  // Each Inhibit call's what, who, why and mode.
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // Whether the newest inhibitor is still held (waits up to `wait_ms` for it
  // to be let go).
  bool held(int wait_ms = 0) {
    int fd = -1;
    {
      std::lock_guard lock(mutex_);
      if (read_ends_.empty()) return false;
      fd = read_ends_.back();
    }
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, wait_ms) == 0;
  }

 private:
  MethodReply inhibit(const MethodCall& call) {
    const gchar *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    g_variant_get(call.parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return refuse("pipe failed");
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({what, who, why, mode});
      read_ends_.push_back(pipe_fds[0]);
    }
    return reply(g_variant_new("(h)", 0), {pipe_fds[1]});
  }

  std::mutex mutex_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<int> read_ends_;
  std::unique_ptr<FakeService> service_;  // last: it calls into the members above
};

inline constexpr const char* kNotificationsXml =
    "<interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "</interface>";

// A desktop notification service that keeps each notice it is given and can
// say that the user chose one of a notice's actions.
class FakeNotifications {
 public:
  struct Notice {
    std::uint32_t id = 0;
    std::uint32_t replaces = 0;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;  // key, label, key, label…
  };

  explicit FakeNotifications(const std::string& address)
      : service_(std::make_unique<FakeService>(address, "org.freedesktop.Notifications",
                                               "/org/freedesktop/Notifications", kNotificationsXml,
                                               [this](const MethodCall& call) { return answer(call); })) {}
  FakeNotifications(const FakeNotifications&) = delete;
  FakeNotifications& operator=(const FakeNotifications&) = delete;

  bool ready() { return service_->ready(); }

  std::vector<Notice> notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  std::vector<std::uint32_t> closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // The user chose the action `key` of the notice `id`.
  bool invoke(std::uint32_t id, const std::string& key) {
    return service_->emit_signal("org.freedesktop.Notifications", "ActionInvoked",
                                 g_variant_new("(us)", id, key.c_str()));
  }

 private:
  MethodReply answer(const MethodCall& call) {
    const std::string_view method = call.method;
    if (method == "Notify") {
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      GVariantIter* actions = nullptr;
      GVariant* hints = nullptr;
      gint32 timeout = 0;
      g_variant_get(call.parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions,
                    &hints, &timeout);
      Notice notice;
      notice.replaces = replaces;
      notice.summary = summary;
      notice.body = body;
      const gchar* action = nullptr;
      while (g_variant_iter_next(actions, "&s", &action)) notice.actions.emplace_back(action);
      g_variant_iter_free(actions);
      g_variant_unref(hints);
      std::lock_guard lock(mutex_);
      notice.id = replaces != 0 ? replaces : ++last_id_;
      notices_.push_back(notice);
      return reply(g_variant_new("(u)", notice.id));
    }
    if (method == "CloseNotification") {
      guint32 id = 0;
      g_variant_get(call.parameters, "(u)", &id);
      std::lock_guard lock(mutex_);
      closed_.push_back(id);
      return reply(nullptr);
    }
    if (method == "GetCapabilities") {
      const gchar* const capabilities[] = {"actions", "body", nullptr};
      return reply(g_variant_new("(^as)", capabilities));
    }
    return reply(g_variant_new("(ssss)", "fake", "corvel-tests", "1", "1.2"));
  }

  std::mutex mutex_;
  std::vector<Notice> notices_;
  std::vector<std::uint32_t> closed_;
  std::uint32_t last_id_ = 0;
  std::unique_ptr<FakeService> service_;  // last: it calls into the members above
};

}  // namespace corvel::testing
