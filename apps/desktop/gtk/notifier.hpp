// Desktop notifications over org.freedesktop.Notifications on the session
// bus, called through GDBus directly. A notice that opens the window carries
// the "default" action (a click on the notice) and an "Open Corvel" button.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "corvel/app/window.hpp"

namespace corvel::desktop::gtk {

class Notifier final : public AppNotifier {
 public:
  // `open` runs when a notice's action is chosen. Without a session bus or a
  // notification service the notices are dropped (logged once each).
  explicit Notifier(std::function<void()> open);
  ~Notifier() override;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void notify(const Notice& notice) override;
  void withdraw(const std::string& key) override;

 private:
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                        GVariant* parameters, gpointer self);

  std::function<void()> open_;
  GDBusConnection* bus_ = nullptr;
  guint action_subscription_ = 0;
  guint closed_subscription_ = 0;
  GCancellable* cancellable_ = nullptr;
  // The service's id of the notice shown under each key.
  std::map<std::string, guint32> shown_;
  // The notices with the action that opens the window, until the service
  // says they closed: an action can still come for one just taken away.
  std::set<guint32> openers_;
  // Keys whose Notify call has not answered yet, with whether a withdrawal
  // came meanwhile.
  std::map<std::string, bool> pending_;
};

}  // namespace corvel::desktop::gtk
