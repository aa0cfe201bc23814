// The tray on macOS: an NSStatusItem with the mark as a template image (the
// system recolours it for light and dark menu bars). A left click toggles
// the window; a right click opens the three-item menu; while a device is
// connected the title "Controlling" stands beside the icon.
#pragma once

#import <AppKit/AppKit.h>

#include <functional>
#include <optional>
#include <string>

#include "corvel/app/window.hpp"
#include "desktop/cocoa.hpp"

namespace corvel::desktop::macos {

// The status item is always shown: `registered` is true, and
// `hooks.host_changed` is never called.
class Tray final : public AppTray {
 public:
  explicit Tray(TrayHooks hooks);
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  ~Tray() override;

  void set_text(const std::string& title, const std::string& tooltip) override;
  bool registered() const override { return true; }
  // The status item's frame on screen, when it is shown.
  std::optional<CocoaRect> icon_rect() const;

 private:
  NSStatusItem* item_ = nil;
  NSMenu* menu_ = nil;
  id target_ = nil;
};

}  // namespace corvel::desktop::macos
