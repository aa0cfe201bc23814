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
    }
    ready_changed_.notify_all();
    if (ok) g_main_loop_run(loop_);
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

}  // namespace corvel::testing
