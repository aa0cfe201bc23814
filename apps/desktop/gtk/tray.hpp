// The tray icon on Linux: a StatusNotifierItem on the session bus with its
// menu exported through libdbusmenu. Left click (Activate) toggles the main
// window; the menu holds "Open Corvel", "Disconnect" and "Quit Corvel".
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corvel/core/error.hpp"
#include "corvel/app/placement.hpp"
#include "corvel/app/window.hpp"

namespace corvel::desktop::gtk {

// `hooks.host_changed` tells when the tray host (StatusNotifierWatcher)
// appears or goes away.
class Tray final : public AppTray {
 public:
  // Exports the item on the session bus and registers it with the watcher
  // whenever one is there. Fails only when the session bus cannot be reached.
  static core::Result<std::unique_ptr<Tray>> create(TrayHooks hooks);
  ~Tray() override;
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Sets the title beside the icon ("Controlling", or empty for none) and the
  // tooltip, and tells the tray host.
  void set_text(const std::string& title, const std::string& tooltip) override;
  // Switches between the waiting and the connected icon, and tells the tray host.
  void set_connected(bool connected) override;
  // Whether a watcher has accepted the item.
  bool registered() const override { return registered_; }
  // Where the last Activate said the click was (physical pixels), if any. The
  // protocol never tells where the icon is; the window estimates its
  // rectangle from this point and the panels at each showing. The point is
  // kept: the icon stays where it was clicked, so "Open Corvel" and a pair
  // request also come up under it, and a panel that moved or went away no
  // longer holds the point, which then gives the default corner.
  std::optional<Point> last_click() const { return click_; }

  struct Impl;

 private:
  Tray() = default;
  std::unique_ptr<Impl> impl_;
  bool registered_ = false;
  std::optional<Point> click_;
  friend struct Impl;
};

}  // namespace corvel::desktop::gtk
