#include "desktop/cocoa.hpp"

namespace corvel::desktop {

PlacementInput cocoa_placement_input(const CocoaRect& primary, double scale, double window_width,
                                     const std::optional<CocoaRect>& icon) {
  PlacementInput input;
  const double s = scale > 0 ? scale : 1.0;
  input.scale = s;
  // The primary screen's top edge is y = 0 once flipped.
  input.monitor =
      Monitor{static_cast<std::int32_t>(primary.x * s), 0, static_cast<std::int32_t>(primary.width * s)};
  input.width = static_cast<std::int32_t>(window_width * s);
  if (icon) {
    const double top = primary.y + primary.height - (icon->y + icon->height);
    input.icon = IconRect{icon->x, top, icon->width, icon->height, /*logical=*/true};
  }
  return input;
}

CocoaPoint cocoa_top_left(const Point& pixels, double scale, const CocoaRect& primary) {
  const double s = scale > 0 ? scale : 1.0;
  return CocoaPoint{pixels.x / s, primary.y + primary.height - pixels.y / s};
}

}  // namespace corvel::desktop
