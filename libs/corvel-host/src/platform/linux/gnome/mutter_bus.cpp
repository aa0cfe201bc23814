#include "platform/linux/gnome/mutter_bus.hpp"

#include <utility>

#include "corvel/core/log.hpp"
#include "corvel/core/system/thread.hpp"
#include "corvel/host/platform/platform.hpp"
#include "platform/linux/dbus.hpp"

namespace corvel::host::gnome {

namespace {

constexpr int kCallTimeoutMs = static_cast<int>(std::chrono::milliseconds(linux_dbus::kCallLimit).count());

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = core::log::get("gnome");
  return log;
}

// What a call sent without waiting is told when its reply comes.
struct SentCall {
  std::string method;
};

void on_sent_reply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SentCall> sent(static_cast<SentCall*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply != nullptr) {
    g_variant_unref(reply);
    return;
  }
  logger()->warn("{}: {}", sent->method, error != nullptr ? error->message : "unknown error");
  if (error != nullptr) g_error_free(error);
}

}  // namespace

core::Result<std::shared_ptr<MutterBus>> MutterBus::open() {
  auto connection = linux_dbus::connect(G_BUS_TYPE_SESSION);
  if (!connection) return core::fail(std::move(connection).error());
  std::shared_ptr<MutterBus> bus(new MutterBus());
  bus->connection_ = connection->release();
  bus->context_ = g_main_context_new();
  bus->loop_ = g_main_loop_new(bus->context_, FALSE);

  // Signals are delivered in the main context that is the thread's default
  // when subscribing: the connection's own, which its thread runs.
  g_main_context_push_thread_default(bus->context_);
  struct Subscription {
    const char* sender;
    const char* interface;
    const char* member;
    const char* arg0;
  };
  const Subscription subscriptions[] = {
      {kScreenCastName, "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded", nullptr},
      {kScreenCastName, "org.gnome.Mutter.ScreenCast.Session", "Closed", nullptr},
      {kRemoteDesktopName, "org.gnome.Mutter.RemoteDesktop.Session", "Closed", nullptr},
      {"org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", kScreenCastName},
  };
  for (const auto& s : subscriptions) {
    bus->subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        bus->connection_, s.sender, s.interface, s.member, nullptr, s.arg0, G_DBUS_SIGNAL_FLAGS_NONE,
        &MutterBus::on_signal, bus.get(), nullptr));
  }
  bus->closed_handler_ =
      g_signal_connect(bus->connection_, "closed", G_CALLBACK(&MutterBus::on_closed), bus.get());
  g_main_context_pop_thread_default(bus->context_);

  auto thread = core::spawn_named_thread("corvel-gnome-bus", [context = bus->context_, loop = bus->loop_] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });
  if (!thread) return core::fail(std::move(thread).error().context("starting the bus thread"));
  bus->thread_ = std::move(*thread);
  return bus;
}

MutterBus::~MutterBus() {
  if (thread_.joinable()) {
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }
  for (const guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_, id);
  if (closed_handler_ != 0) g_signal_handler_disconnect(connection_, closed_handler_);
  {
    std::lock_guard lock(send_lock_);
    for (auto& call : outgoing_) g_variant_unref(call.parameters);
    outgoing_.clear();
  }
  // Flushes what was sent and closes; Mutter ends the sessions of a peer that leaves.
  g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

core::Result<Variant> MutterBus::call(const char* name, const char* path, const char* interface, const char* method,
                                      GVariant* parameters, const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, name, path, interface, method, parameters,
      reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    const bool timed_out = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    return core::fail(linux_dbus::error_from(
        std::string(interface) + "." + method + (timed_out ? " (no answer within 5 s)" : ""), error));
  }
  return Variant(reply);
}

core::Result<Variant> MutterBus::property(const char* name, const char* path, const char* interface,
                                          const char* property) {
  auto reply = call(name, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, property),
                    "(v)");
  if (!reply) return core::fail(std::move(reply).error().context(std::string("reading ") + property));
  GVariant* value = nullptr;
  g_variant_get(reply->get(), "(v)", &value);
  return Variant(value);
}

core::Result<bool> MutterBus::has_owner(const char* name) {
  auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                    g_variant_new("(s)", name), "(b)");
  if (!reply) return core::fail(std::move(reply).error());
  gboolean owned = FALSE;
  g_variant_get(reply->get(), "(b)", &owned);
  return owned != FALSE;
}

void MutterBus::send(const char* name, const std::string& path, const char* interface, const char* method,
                     GVariant* parameters) {
  bool wake = false;
  {
    std::lock_guard lock(send_lock_);
    wake = outgoing_.empty();
    outgoing_.push_back({name, path, interface, method, g_variant_ref_sink(parameters)});
  }
  if (wake) g_main_context_invoke(context_, &MutterBus::drain, this);
}

gboolean MutterBus::drain(gpointer self) {
  auto* bus = static_cast<MutterBus*>(self);
  std::deque<Outgoing> calls;
  {
    std::lock_guard lock(bus->send_lock_);
    calls.swap(bus->outgoing_);
  }
  // On this thread the connection's context is the default: the replies come here.
  for (auto& c : calls) {
    g_dbus_connection_call(bus->connection_, c.name, c.path.c_str(), c.interface, c.method, c.parameters, nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &on_sent_reply,
                           new SentCall{std::string(c.interface) + "." + c.method});
    g_variant_unref(c.parameters);
  }
  return G_SOURCE_REMOVE;
}

void MutterBus::watch(const std::string& path, BusWatcher watcher) {
  std::lock_guard lock(watch_lock_);
  watchers_[path] = std::move(watcher);
}

void MutterBus::unwatch(const std::string& path) {
  std::lock_guard lock(watch_lock_);
  watchers_.erase(path);
}

void MutterBus::dispatch(const std::string& path, const BusEvent& event) {
  BusWatcher watcher;
  {
    std::lock_guard lock(watch_lock_);
    const auto found = watchers_.find(path);
    if (found == watchers_.end()) return;
    watcher = found->second;
  }
  watcher(event);
}

void MutterBus::broadcast(const BusEvent& event) {
  std::vector<BusWatcher> all;
  {
    std::lock_guard lock(watch_lock_);
    for (const auto& [path, watcher] : watchers_) all.push_back(watcher);
  }
  for (const auto& watcher : all) watcher(event);
}

void MutterBus::on_signal(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* member,
                          GVariant* parameters, gpointer self) {
  auto* bus = static_cast<MutterBus*>(self);
  const std::string_view name(member);
  if (name == "PipeWireStreamAdded") {
    guint32 node = 0;
    g_variant_get(parameters, "(u)", &node);
    bus->dispatch(path, {BusEvent::Kind::StreamAdded, node});
  } else if (name == "Closed") {
    bus->dispatch(path, {BusEvent::Kind::Closed, 0});
  } else if (name == "NameOwnerChanged") {
    const gchar* owned = nullptr;
    const gchar* old_owner = nullptr;
    const gchar* new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &owned, &old_owner, &new_owner);
    if (new_owner == nullptr || *new_owner == '\0') {
      logger()->warn("Mutter left the session bus");
      bus->broadcast({BusEvent::Kind::MutterGone, 0});
    }
  }
}

void MutterBus::on_closed(GDBusConnection*, gboolean, GError* error, gpointer self) {
  logger()->warn("the session bus connection closed: {}", error != nullptr ? error->message : "closed");
  static_cast<MutterBus*>(self)->broadcast({BusEvent::Kind::MutterGone, 0});
}

}  // namespace corvel::host::gnome
