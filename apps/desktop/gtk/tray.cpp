#include "gtk/tray.hpp"

#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <vector>

#include "corvel/core/log.hpp"
#include "desktop/mark.hpp"

namespace corvel::desktop::gtk {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
// The menu server exports here and the Menu property reports it; the two must agree for a host to
// find the menu.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// How long a call to the tray host may take.
constexpr int kCallMs = 5000;

// GDBus checks incoming calls and property reads against this text before the handlers see them. A
// property added here also needs a branch of the same type in get_property.
constexpr const char* kItemXml = R"xml(<node>
<interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <property name="XAyatanaLabel" type="s" access="read"/>
  <property name="XAyatanaLabelGuide" type="s" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
  <signal name="XAyatanaNewLabel"><arg name="label" type="s"/><arg name="guide" type="s"/></signal>
</interface>
</node>)xml";

auto logger() { return core::log::get("tray"); }

// The icons by their names in the icon theme (symbolic ones, which the panel
// draws in its own foreground colour): waiting, and while a device is connected.
constexpr const char* kWaitingIconName = "video-display-symbolic";
constexpr const char* kConnectedIconName = "screen-shared-symbolic";

// The drawn icons for panels without those names, as the protocol wants
// them: ARGB32 in network byte order, at two sizes.
GVariant* icon_pixmap(bool connected) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (const int size : {22, kTrayIconSize}) {
    const std::vector<std::uint8_t> rgba = tray_badge_rgba(size, connected ? kConnectedBadge : kWaitingBadge);
    std::vector<std::uint8_t> argb(rgba.size());
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
      argb[i] = rgba[i + 3];
      argb[i + 1] = rgba[i];
      argb[i + 2] = rgba[i + 1];
      argb[i + 3] = rgba[i + 2];
    }
    g_variant_builder_add_value(
        &builder, g_variant_new("(ii@ay)", size, size,
                                g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1)));
  }
  return g_variant_builder_end(&builder);
}

}  // namespace

struct Tray::Impl {
  Tray* tray = nullptr;
  TrayHooks hooks;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint object_id = 0;
  guint name_id = 0;
  guint watch_id = 0;
  std::string bus_name;
  std::string title;
  std::string tooltip = "Corvel: Waiting";
  bool connected = false;
  DbusmenuServer* menu_server = nullptr;
  DbusmenuMenuitem* menu_root = nullptr;

  // The watch ends first so that no new registration starts during teardown, and the connection
  // goes last because the earlier steps still use it.
  ~Impl() {
    if (watch_id != 0) g_bus_unwatch_name(watch_id);
    if (name_id != 0) g_bus_unown_name(name_id);
    if (object_id != 0) g_dbus_connection_unregister_object(bus, object_id);
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (menu_root != nullptr) g_object_unref(menu_root);
    if (menu_server != nullptr) g_object_unref(menu_server);
    if (bus != nullptr) g_object_unref(bus);
  }

  // The null destination broadcasts the signal to all listeners. Floating args are consumed by the
  // call, so callers do not free them.
  void signal(const char* name, GVariant* args = nullptr) {
    g_dbus_connection_emit_signal(bus, nullptr, kItemPath, kItemInterface, name, args, nullptr);
  }

  // The call is asynchronous and does not hold up the UI; the item counts as registered only once
  // a reply arrives.
  void register_with_watcher() {
    g_dbus_connection_call(
        bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer self) {
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          auto* impl = static_cast<Impl*>(self);
          if (reply == nullptr) {
            logger()->warn("the tray host refused the icon: {}", error->message);
            g_error_free(error);
            return;
          }
          g_variant_unref(reply);
          // Set before the hook runs, so a hook that asks sees the new state.
          impl->tray->registered_ = true;
          logger()->info("tray icon registered");
          if (impl->hooks.host_changed) impl->hooks.host_changed(true);
        },
        this);
  }

  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                GError**, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    const std::string_view p = name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string("corvel");
    if (p == "Title") return g_variant_new_string(impl->title.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName") return g_variant_new_string(impl->connected ? kConnectedIconName : kWaitingIconName);
    if (p == "IconThemePath") return g_variant_new_string("");
    if (p == "IconPixmap") return icon_pixmap(impl->connected);
    if (p == "ToolTip") {
      GVariant* no_pixmaps = g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
      return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps, impl->tooltip.c_str(), "");
    }
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    if (p == "XAyatanaLabel") return g_variant_new_string(impl->title.c_str());
    if (p == "XAyatanaLabelGuide") return g_variant_new_string("Controlling");
    return nullptr;
  }

  static void call_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    const std::string_view m = method;
    if (m == "Activate") {
      gint32 x = 0, y = 0;
      g_variant_get(parameters, "(ii)", &x, &y);
      // Panels that know the click's place send it; (0, 0) means they don't.
      if (x != 0 || y != 0) impl->tray->click_ = Point{x, y};
      if (impl->hooks.activate) impl->hooks.activate();
    }
    // ContextMenu, SecondaryActivate and Scroll are left to the tray host,
    // which shows the exported menu itself.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Needs menu_root to exist. The hook is passed as a member pointer, so one handler serves all
  // items and looks the function up at click time.
  DbusmenuMenuitem* add_item(const char* id, const char* label, std::function<void()> TrayHooks::*hook) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, label);
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
    g_object_set_data_full(G_OBJECT(item), "corvel-id", g_strdup(id), g_free);
    struct Binding {
      Impl* impl;
      std::function<void()> TrayHooks::*hook;
    };
    // Freed by the closure's destroy callback when the signal connection ends.
    auto* binding = new Binding{this, hook};
    g_signal_connect_data(
        item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
        G_CALLBACK(+[](DbusmenuMenuitem*, guint, gpointer data) {
          auto* b = static_cast<Binding*>(data);
          const auto& fn = b->impl->hooks.*(b->hook);
          if (fn) fn();
        }),
        binding, [](gpointer data, GClosure*) { delete static_cast<Binding*>(data); }, G_CONNECT_DEFAULT);
    dbusmenu_menuitem_child_append(menu_root, item);
    // The menu keeps its own reference, so the returned pointer is borrowed from it.
    g_object_unref(item);
    return item;
  }
};

core::Result<std::unique_ptr<Tray>> Tray::create(TrayHooks hooks) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    core::Error failed(std::string("connecting to the session bus: ") + error->message);
    g_error_free(error);
    return core::fail(std::move(failed));
  }
  // From here on, an early return destroys the partly built tray, and Impl releases whatever was
  // acquired.
  std::unique_ptr<Tray> tray(new Tray());
  tray->impl_ = std::make_unique<Impl>();
  Impl& impl = *tray->impl_;
  impl.tray = tray.get();
  impl.hooks = std::move(hooks);
  impl.bus = bus;

  impl.menu_server = dbusmenu_server_new(kMenuPath);
  impl.menu_root = dbusmenu_menuitem_new();
  impl.add_item("open", "Open Corvel", &TrayHooks::open);
  impl.add_item("disconnect", "Disconnect", &TrayHooks::disconnect);
  impl.add_item("quit", "Quit Corvel", &TrayHooks::quit);
  dbusmenu_server_set_root(impl.menu_server, impl.menu_root);

  impl.node = g_dbus_node_info_new_for_xml(kItemXml, &error);
  if (impl.node == nullptr) {
    core::Error failed(std::string("the tray item's interface: ") + error->message);
    g_error_free(error);
    return core::fail(std::move(failed));
  }
  // There is no setter because the interface's properties are all read-only.
  static const GDBusInterfaceVTable kTable = {&Impl::call_method, &Impl::get_property, nullptr, {}};
  impl.object_id = g_dbus_connection_register_object(bus, kItemPath, impl.node->interfaces[0], &kTable, &impl,
                                                     nullptr, &error);
  if (impl.object_id == 0) {
    core::Error failed(std::string("exporting the tray item: ") + error->message);
    g_error_free(error);
    return core::fail(std::move(failed));
  }
  // The counter keeps names distinct within a process: the first tray of process 4242 ends in
  // "-4242-1".
  static int instance = 0;
  impl.bus_name =
      "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++instance);
  impl.name_id = g_bus_own_name_on_connection(bus, impl.bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                              nullptr, nullptr, nullptr, nullptr);
  // Comes last because registering needs the bus name and the exported object. GDBus also reports
  // the initial state, so without a host the second callback runs once and host_changed gets
  // false.
  impl.watch_id = g_bus_watch_name_on_connection(
      bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        static_cast<Impl*>(self)->register_with_watcher();
      },
      [](GDBusConnection*, const gchar*, gpointer self) {
        auto* item = static_cast<Impl*>(self);
        // Remembered so that the log mentions only the loss of a host that had accepted the icon.
        const bool was = item->tray->registered_;
        item->tray->registered_ = false;
        if (item->hooks.host_changed) item->hooks.host_changed(false);
        if (was) logger()->info("the tray host went away");
      },
      &impl, nullptr);
  return tray;
}

// Defined here, where Impl is complete, as its unique_ptr requires.
Tray::~Tray() = default;

// The fields are stored first because the title and tooltip signals carry no text and hosts read
// the properties back; the label signal brings its text along.
void Tray::set_text(const std::string& title, const std::string& tooltip) {
  impl_->title = title;
  impl_->tooltip = tooltip;
  impl_->signal("NewTitle");
  impl_->signal("NewToolTip");
  impl_->signal("XAyatanaNewLabel", g_variant_new("(ss)", title.c_str(), "Controlling"));
}

void Tray::set_connected(bool connected) {
  if (impl_->connected == connected) return;
  impl_->connected = connected;
  impl_->signal("NewIcon");
}

}  // namespace corvel::desktop::gtk
