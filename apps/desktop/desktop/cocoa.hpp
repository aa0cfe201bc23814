// The AppKit shell's arithmetic and texts, kept apart from AppKit so that they
// are built and tested everywhere: Cocoa's screen coordinates (points, origin
// at the bottom-left corner of the primary screen, y growing upwards) to and
// from the physical pixels of `place_window`. (The page's scheme, its files
// and the bridge's messages are in corvel/app/page.hpp, shared with GTK.)
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvel/app/page.hpp"
#include "corvel/app/placement.hpp"

namespace corvel::desktop {

// A rectangle in Cocoa's global screen coordinates (an `NSRect`).
struct CocoaRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct CocoaPoint {
  double x = 0;
  double y = 0;
  bool operator==(const CocoaPoint&) const = default;
};

// What `place_window` needs, from the primary screen's frame, its backing
// scale factor (pixels per point), the window's width in points and the
// status item button's frame on screen, when known.
PlacementInput cocoa_placement_input(const CocoaRect& primary, double scale, double window_width,
                                     const std::optional<CocoaRect>& icon);

// The window's top-left corner for `setFrameTopLeftPoint:`, from the pixel
// position `place_window` chose.
CocoaPoint cocoa_top_left(const Point& pixels, double scale, const CocoaRect& primary);

}  // namespace corvel::desktop
