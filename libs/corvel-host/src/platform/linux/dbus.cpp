/*
 * Opens a private bus connection within a time limit, using a watchdog thread because the blocking
 * GIO call is stopped through a cancellable. connect() finds the address and then connects while
 * the watchdog waits. If the limit passes first, the thread cancels the call, which then fails
 * with a GError that error_from() converts and frees.
 */
#include "platform/linux/dbus.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace corvel::host::linux_dbus {

namespace {

// Cancels `cancellable` when `kCallLimit` passes before `done()`.
class CancelAfterLimit {
 public:
  explicit CancelAfterLimit(GCancellable* cancellable)
      : watchdog_([this, cancellable] {
          std::unique_lock lock(mutex_);
          // The predicate also covers a call that ends before this wait begins: `done_` is already
          // true, so nothing is cancelled.
          if (!changed_.wait_for(lock, kCallLimit, [this] { return done_; }))
            g_cancellable_cancel(cancellable);
        }) {}
  ~CancelAfterLimit() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    watchdog_.join();
  }
  CancelAfterLimit(const CancelAfterLimit&) = delete;
  CancelAfterLimit& operator=(const CancelAfterLimit&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread watchdog_;  // last: started once the rest is ready
};

}  // namespace

core::Error error_from(const std::string& context, GError* error) {
  // The message is copied into the new error before the GError is freed.
  core::Error made(context + ": " + (error != nullptr ? error->message : "unknown error"));
  if (error != nullptr) g_error_free(error);
  return made;
}

core::Result<Connection> connect(GBusType bus) {
  const char* which = bus == G_BUS_TYPE_SYSTEM ? "system bus" : "session bus";
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(bus, nullptr, &error);
  if (address == nullptr) return core::fail(error_from(std::string("finding the ") + which, error));
  GCancellable* cancellable = g_cancellable_new();
  GDBusConnection* connection = nullptr;
  {
    // The inner block joins the watchdog before the cancellable is released below; otherwise the
    // thread could cancel an object that is gone.
    CancelAfterLimit limit(cancellable);
    connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, &error);
  }
  g_object_unref(cancellable);
  g_free(address);
  if (connection == nullptr) return core::fail(error_from(std::string("connecting to the ") + which, error));
  // Our process must not end when the bus goes away.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return Connection(connection);
}

}  // namespace corvel::host::linux_dbus
