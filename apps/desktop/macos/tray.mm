#include "macos/tray.hpp"

#include <algorithm>
#include <vector>

#include "desktop/mark.hpp"
#include "corvel/app/shell.hpp"

namespace {

NSString* ns(const std::string& text) {
  NSString* converted = [NSString stringWithUTF8String:text.c_str()];
  return converted != nil ? converted : @"";
}

// The mark, 44 × 44 pixels shown at 22 × 22 points, as a template image.
NSImage* tray_image() {
  const std::vector<std::uint8_t> rgba = corvel::desktop::tray_icon_rgba();
  const int size = corvel::desktop::kTrayIconSize;
  NSBitmapImageRep* bitmap = [[NSBitmapImageRep alloc] initWithBitmapDataPlanes:nullptr
                                                                     pixelsWide:size
                                                                     pixelsHigh:size
                                                                  bitsPerSample:8
                                                                samplesPerPixel:4
                                                                       hasAlpha:YES
                                                                       isPlanar:NO
                                                                 colorSpaceName:NSDeviceRGBColorSpace
                                                                   bitmapFormat:NSBitmapFormatAlphaNonpremultiplied
                                                                    bytesPerRow:size * 4
                                                                   bitsPerPixel:32];
  std::copy(rgba.begin(), rgba.end(), bitmap.bitmapData);
  bitmap.size = NSMakeSize(size / 2.0, size / 2.0);
  NSImage* image = [[NSImage alloc] initWithSize:bitmap.size];
  [image addRepresentation:bitmap];
  [image setTemplate:YES];  // `template` is a keyword in Objective-C++
  return image;
}

}  // namespace

// Receives the status item's clicks and the menu's choices.
@interface CorvelTrayTarget : NSObject
@property(nonatomic) corvel::desktop::TrayHooks hooks;
@property(nonatomic, weak) NSStatusItem* item;
@property(nonatomic, weak) NSMenu* menu;
@end

@implementation CorvelTrayTarget
- (void)clicked:(id)sender {
  (void)sender;
  NSEvent* event = NSApp.currentEvent;
  const bool right = event.type == NSEventTypeRightMouseUp || event.type == NSEventTypeRightMouseDown ||
                     (event.modifierFlags & NSEventModifierFlagControl) != 0;
  if (!right) {
    if (self.hooks.activate) self.hooks.activate();
    return;
  }
  // The menu opens only on a right click: attached for this one click.
  self.item.menu = self.menu;
  [self.item.button performClick:nil];
  self.item.menu = nil;
}
- (void)open:(id)sender {
  (void)sender;
  if (self.hooks.open) self.hooks.open();
}
- (void)disconnect:(id)sender {
  (void)sender;
  if (self.hooks.disconnect) self.hooks.disconnect();
}
- (void)quit:(id)sender {
  (void)sender;
  if (self.hooks.quit) self.hooks.quit();
}
@end

namespace corvel::desktop::macos {

Tray::Tray(TrayHooks hooks) {
  CorvelTrayTarget* target = [[CorvelTrayTarget alloc] init];
  target.hooks = std::move(hooks);
  target_ = target;

  menu_ = [[NSMenu alloc] initWithTitle:@"Corvel"];
  menu_.autoenablesItems = NO;
  const struct {
    NSString* text;
    SEL action;
  } items[] = {{@"Open Corvel", @selector(open:)}, {@"Disconnect", @selector(disconnect:)}, {@"Quit Corvel", @selector(quit:)}};
  for (const auto& entry : items) {
    NSMenuItem* item = [[NSMenuItem alloc] initWithTitle:entry.text action:entry.action keyEquivalent:@""];
    item.target = target;
    item.enabled = YES;
    [menu_ addItem:item];
  }

  item_ = [NSStatusBar.systemStatusBar statusItemWithLength:NSVariableStatusItemLength];
  item_.autosaveName = @"corvel";
  item_.button.image = tray_image();
  item_.button.imagePosition = NSImageLeft;
  item_.button.target = target;
  item_.button.action = @selector(clicked:);
  [item_.button sendActionOn:NSEventMaskLeftMouseUp | NSEventMaskRightMouseUp];
  target.item = item_;
  target.menu = menu_;
  const TrayText waiting = tray_text(std::nullopt);
  set_text(waiting.title, waiting.tooltip);
}

Tray::~Tray() {
  if (item_ != nil) [NSStatusBar.systemStatusBar removeStatusItem:item_];
}

void Tray::set_text(const std::string& title, const std::string& tooltip) {
  item_.button.title = ns(title);
  item_.button.toolTip = ns(tooltip);
}

std::optional<CocoaRect> Tray::icon_rect() const {
  NSWindow* window = item_.button.window;
  if (window == nil || !item_.visible) return std::nullopt;
  const NSRect frame = window.frame;
  return CocoaRect{frame.origin.x, frame.origin.y, frame.size.width, frame.size.height};
}

}  // namespace corvel::desktop::macos
