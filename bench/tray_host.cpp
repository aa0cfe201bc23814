// A stand-in tray host for bench/desktop_memory.sh: owns the
// StatusNotifierWatcher name on the session bus, prints "item NAME" for each
// item that registers, and clicks the newest item (Activate at (0, 0), a
// panel that does not say where) for every "activate" line on its input.
// Ends when its input closes.
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

constexpr const char* kXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "</interface></node>";

struct Host {
  GDBusConnection* bus = nullptr;
  GMainLoop* loop = nullptr;
  std::string item;
};

void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer data) {
  auto* host = static_cast<Host*>(data);
  const gchar* item = nullptr;
  g_variant_get(parameters, "(&s)", &item);
  host->item = item[0] == '/' ? sender : item;
  std::printf("item %s\n", host->item.c_str());
  std::fflush(stdout);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                      gpointer) {
  if (std::string(name) == "ProtocolVersion") return g_variant_new_int32(0);
  return g_variant_new_boolean(TRUE);
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer data) {
  auto* host = static_cast<Host*>(data);
  gchar* line = nullptr;
  const GIOStatus status = g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr);
  if (status != G_IO_STATUS_NORMAL) {
    g_main_loop_quit(host->loop);
    return G_SOURCE_REMOVE;
  }
  if (g_str_has_prefix(line, "activate") && !host->item.empty()) {
    GVariant* done = g_dbus_connection_call_sync(host->bus, host->item.c_str(), "/StatusNotifierItem",
                                                 "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0),
                                                 nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    std::printf("%s\n", done != nullptr ? "activated" : "activate failed");
    std::fflush(stdout);
    if (done != nullptr) g_variant_unref(done);
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  Host host;
  GError* error = nullptr;
  host.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (host.bus == nullptr) {
    std::fprintf(stderr, "tray_host: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable kTable = {on_call, on_property, nullptr, {}};
  g_dbus_connection_register_object(host.bus, "/StatusNotifierWatcher", node->interfaces[0], &kTable, &host,
                                    nullptr, nullptr);
  GVariant* owned = g_dbus_connection_call_sync(
      host.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, &error);
  if (owned == nullptr) {
    std::fprintf(stderr, "tray_host: %s\n", error->message);
    return 1;
  }
  g_variant_unref(owned);
  std::printf("ready\n");
  std::fflush(stdout);
  host.loop = g_main_loop_new(nullptr, FALSE);
  GIOChannel* input = g_io_channel_unix_new(STDIN_FILENO);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_input, &host);
  g_main_loop_run(host.loop);
  g_io_channel_unref(input);
  g_dbus_node_info_unref(node);
  g_object_unref(host.bus);
  return 0;
}
