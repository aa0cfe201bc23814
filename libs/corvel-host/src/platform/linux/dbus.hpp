// Small, bounded D-Bus calls through GIO for the platform files that need the
// session or the system bus.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <string>

#include "corvel/core/error.hpp"

namespace corvel::host::linux_dbus {

// How long connecting to a bus and each call may take.
inline constexpr auto kCallLimit = std::chrono::seconds(5);

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using Connection = std::unique_ptr<GDBusConnection, ObjectUnref>;

// A private connection of our own to the system or session bus (not GIO's
// shared one), so that whatever is tied to the connection ends with it.
// Connecting is given `kCallLimit` at most.
core::Result<Connection> connect(GBusType bus);

// An error from a GIO `GError` (freed here), under `context`.
core::Error error_from(const std::string& context, GError* error);

}  // namespace corvel::host::linux_dbus
