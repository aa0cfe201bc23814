/*
 * Computes the window position in one pass: the default corner first, then the spot under a usable
 * icon, then a clamp to the monitor's sides.
 */
#include "desktop/placement.hpp"

#include <algorithm>
#include <cmath>

namespace corvel::desktop {

std::optional<Point> place_window(const PlacementInput& input) {
  if (!input.monitor) return std::nullopt;
  const Monitor& monitor = *input.monitor;
  const double s = input.scale.value_or(1.0);
  const std::int32_t width = input.width.value_or(0);
  const std::int32_t left = monitor.left;
  const std::int32_t top = monitor.top;
  const std::int32_t right = monitor.left + monitor.width;
  const auto margin = static_cast<std::int32_t>(8 * s);
  const auto band = static_cast<std::int32_t>(60 * s);

  Point at{right - width - margin, top + band + margin};
  if (input.icon) {
    const IconRect& icon = *input.icon;
    const double factor = icon.logical ? s : 1.0;
    // std::round rounds halves away from zero.
    const auto pixels = [factor](double v) { return static_cast<std::int32_t>(std::round(v * factor)); };
    const std::int32_t icon_left = pixels(icon.left);
    const std::int32_t icon_bottom = pixels(icon.top) + pixels(icon.height);
    const std::int32_t centre = icon_left + pixels(icon.width) / 2;
    if (top < icon_bottom && icon_bottom <= top + band && centre > left) {
      at = Point{centre - width / 2, icon_bottom + margin};
    }
  }
  // With a 1920-pixel monitor at 0, scale 1 and width 400, an icon centred at 1850 asks for x 1650
  // and gets 1512. The left limit is applied last, so it wins when the window is too wide for
  // both.
  at.x = std::min(at.x, right - width - margin);
  at.x = std::max(at.x, left + margin);
  return at;
}

}  // namespace corvel::desktop
