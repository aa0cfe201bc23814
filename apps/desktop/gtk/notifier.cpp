#include "gtk/notifier.hpp"

#include <utility>

#include "corvel/core/log.hpp"

namespace corvel::desktop::gtk {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// How long a call to the notification service may take.
constexpr int kCallMs = 5000;
// How long a notice stays up, as the service counts it; -1 is its own default.
constexpr gint32 kExpireDefault = -1;

auto logger() { return core::log::get("notify"); }

struct NotifyCall {
  Notifier* notifier;
  std::string key;
  bool opens_window;
};

}  // namespace

Notifier::Notifier(std::function<void()> open) : open_(std::move(open)) {
  GError* error = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus_ == nullptr) {
    logger()->warn("no notifications: {}", error->message);
    g_error_free(error);
    return;
  }
  cancellable_ = g_cancellable_new();
  action_subscription_ = g_dbus_connection_signal_subscribe(bus_, nullptr, kName, "ActionInvoked", kPath, nullptr,
                                                           G_DBUS_SIGNAL_FLAGS_NONE, &Notifier::on_signal, this,
                                                           nullptr);
  closed_subscription_ = g_dbus_connection_signal_subscribe(bus_, nullptr, kName, "NotificationClosed", kPath,
                                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Notifier::on_signal,
                                                           this, nullptr);
}

Notifier::~Notifier() {
  if (cancellable_ != nullptr) {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  if (bus_ == nullptr) return;
  g_dbus_connection_signal_unsubscribe(bus_, action_subscription_);
  g_dbus_connection_signal_unsubscribe(bus_, closed_subscription_);
  g_object_unref(bus_);
}

void Notifier::notify(const Notice& notice) {
  if (bus_ == nullptr) return;
  const auto shown = shown_.find(notice.key);
  const guint32 replaces = shown != shown_.end() ? shown->second : 0;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  if (notice.opens_window) {
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Open Corvel");
    g_variant_builder_add(&actions, "s", "open");
    g_variant_builder_add(&actions, "s", "Open Corvel");
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("app.corvel.host"));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(notice.opens_window ? 2 : 1));
  pending_[notice.key] = false;
  g_dbus_connection_call(
      bus_, kName, kPath, kName, "Notify",
      g_variant_new("(susssasa{sv}i)", "Corvel", replaces, "app.corvel.host", notice.title.c_str(),
                    notice.body.c_str(), &actions, &hints, kExpireDefault),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallMs, cancellable_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* call = static_cast<NotifyCall*>(data);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply == nullptr) {
          if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            logger()->warn("a notification was not shown: {}", error->message);
            call->notifier->pending_.erase(call->key);
          }
          g_error_free(error);
          delete call;
          return;
        }
        guint32 id = 0;
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
        Notifier& self = *call->notifier;
        const auto pending = self.pending_.find(call->key);
        const bool withdrawn = pending != self.pending_.end() && pending->second;
        if (pending != self.pending_.end()) self.pending_.erase(pending);
        self.shown_[call->key] = id;
        if (call->opens_window) self.openers_.insert(id);
        if (withdrawn) self.withdraw(call->key);
        delete call;
      },
      new NotifyCall{this, notice.key, notice.opens_window});
}

void Notifier::withdraw(const std::string& key) {
  if (bus_ == nullptr) return;
  if (const auto pending = pending_.find(key); pending != pending_.end()) pending->second = true;
  const auto shown = shown_.find(key);
  if (shown == shown_.end()) return;
  const guint32 id = shown->second;
  shown_.erase(shown);
  g_dbus_connection_call(bus_, kName, kPath, kName, "CloseNotification", g_variant_new("(u)", id), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, nullptr, nullptr);
}

void Notifier::on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                         GVariant* parameters, gpointer self) {
  auto* notifier = static_cast<Notifier*>(self);
  const std::string_view name = signal;
  if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    if (notifier->openers_.contains(id)) {
      logger()->info("notification action \"{}\": opening the window", action);
      if (notifier->open_) notifier->open_();
    }
  } else if (name == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0, reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    std::erase_if(notifier->shown_, [id](const auto& entry) { return entry.second == id; });
    notifier->openers_.erase(id);
  }
}

}  // namespace corvel::desktop::gtk
