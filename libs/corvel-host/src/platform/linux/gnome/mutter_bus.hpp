// The session bus as the GNOME backend uses it: a private connection per
// media session, bounded synchronous calls for setting up, calls sent in
// order without waiting for their replies for input, and the few signals of
// Mutter's screen cast and remote desktop routed to whoever watches an
// object. Signals and replies are handled on a thread of the connection's
// own ("corvel-gnome-bus").
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvel/core/error.hpp"

namespace corvel::host::gnome {

inline constexpr const char* kScreenCastName = "org.gnome.Mutter.ScreenCast";
inline constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
inline constexpr const char* kRemoteDesktopName = "org.gnome.Mutter.RemoteDesktop";
inline constexpr const char* kRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
inline constexpr const char* kDisplayConfigName = "org.gnome.Mutter.DisplayConfig";
inline constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";

// A GVariant reference, released when it goes.
struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// What happened to a watched object.
struct BusEvent {
  enum class Kind : std::uint8_t {
    StreamAdded,  // a screen cast stream's PipeWire node is there (`node`)
    Closed,       // a session closed itself
    MutterGone,   // Mutter left the bus, or the bus went away
  };
  Kind kind = Kind::Closed;
  std::uint32_t node = 0;
};
using BusWatcher = std::function<void(const BusEvent&)>;

class MutterBus {
 public:
  // Connects to the session bus and starts the connection's thread.
  static core::Result<std::shared_ptr<MutterBus>> open();
  // Stops the thread and closes the connection (Mutter then closes whatever
  // sessions this connection still had).
  ~MutterBus();
  MutterBus(const MutterBus&) = delete;
  MutterBus& operator=(const MutterBus&) = delete;

  // A bounded (5 s) synchronous call; its error names `method`.
  core::Result<Variant> call(const char* name, const char* path, const char* interface, const char* method,
                             GVariant* parameters, const char* reply_type = nullptr);
  // A property, read with a bounded call.
  core::Result<Variant> property(const char* name, const char* path, const char* interface,
                                 const char* property);
  // Whether `name` has an owner on the bus now (bounded).
  core::Result<bool> has_owner(const char* name);
  // Sends a call without waiting for its reply: calls leave in the order
  // they are sent, from any thread; a failed one is logged.
  void send(const char* name, const std::string& path, const char* interface, const char* method,
            GVariant* parameters);

  // Calls `watcher` (on the connection's thread) with what happens to the
  // object at `path`; `MutterGone` goes to every watcher.
  void watch(const std::string& path, BusWatcher watcher);
  void unwatch(const std::string& path);

 private:
  struct Outgoing {
    const char* name;
    std::string path;
    const char* interface;
    const char* method;
    GVariant* parameters;  // floating reference taken
  };

  MutterBus() = default;
  static void on_signal(GDBusConnection* connection, const gchar* sender, const gchar* path,
                        const gchar* interface, const gchar* member, GVariant* parameters, gpointer self);
  static void on_closed(GDBusConnection* connection, gboolean remote_peer_vanished, GError* error, gpointer self);
  static gboolean drain(gpointer self);
  void dispatch(const std::string& path, const BusEvent& event);
  void broadcast(const BusEvent& event);

  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::vector<guint> subscriptions_;
  gulong closed_handler_ = 0;
  std::thread thread_;

  // The watch lock: the watchers by object path; never held while one is called.
  std::mutex watch_lock_;
  std::map<std::string, BusWatcher> watchers_;

  // The send lock: calls waiting to leave from the connection's thread.
  std::mutex send_lock_;
  std::deque<Outgoing> outgoing_;
};

}  // namespace corvel::host::gnome
