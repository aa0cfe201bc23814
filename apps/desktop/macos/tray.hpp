// The tray on macOS: an NSStatusItem with the mark as a template image (the
// system recolours it for light and dark menu bars). A left click toggles
// the window; a right click opens the three-item menu; while a device is
// connected the title "Controlling" stands beside the icon.
#pragma once

#import <AppKit/AppKit.h>

#include <functional>
#include <optional>
#include <string>

#include "desktop/cocoa.hpp"

namespace corvel::desktop::macos {

struct TrayHooks {
  std::function<void()> activate;  // left click
  std::function<void()> open;
  std::function<void()> disconnect;
  std::function<void()> quit;
};

class Tray {
 public:
  explicit Tray(TrayHooks hooks);
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  ~Tray();

  void set_text(const std::string& title, const std::string& tooltip);
  // The status item's frame on screen, when it is shown.
  std::optional<CocoaRect> icon_rect() const;

 private:
  NSStatusItem* item_ = nil;
  NSMenu* menu_ = nil;
  id target_ = nil;
};

}  // namespace corvel::desktop::macos
