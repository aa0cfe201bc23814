#include "corvel/app/placement.hpp"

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

  const std::int32_t height = input.height.value_or(0);
  Point at{right - width - margin, top + band + margin};
  if (input.workarea && input.workarea->width > 0 && input.workarea->height > 0) {
    const Rect& work = *input.workarea;
    at = Point{std::min(right, work.left + work.width) - width - margin, std::max(top, work.top) + margin};
  }
  if (input.icon) {
    const IconRect& icon = *input.icon;
    const double factor = icon.logical ? s : 1.0;
    // std::round rounds halves away from zero.
    const auto pixels = [factor](double v) { return static_cast<std::int32_t>(std::round(v * factor)); };
    const std::int32_t icon_left = pixels(icon.left);
    const std::int32_t icon_bottom = pixels(icon.top) + pixels(icon.height);
    const std::int32_t centre = icon_left + pixels(icon.width) / 2;
    const std::int32_t icon_top = pixels(icon.top);
    const std::int32_t bottom = top + monitor.height;
    if (top < icon_bottom && icon_bottom <= top + band && centre > left) {
      at = Point{centre - width / 2, icon_bottom + margin};
    } else if (monitor.height > 0 && bottom - band <= icon_top && icon_top < bottom && centre > left) {
      at = Point{centre - width / 2, icon_top - height - margin};
    }
  }
  at.x = std::min(at.x, right - width - margin);
  at.x = std::max(at.x, left + margin);
  return at;
}

std::optional<IconRect> icon_from_click(Point click, Rect monitor, Rect workarea) {
  const std::int32_t right = monitor.left + monitor.width;
  const std::int32_t bottom = monitor.top + monitor.height;
  if (click.x < monitor.left || click.x >= right) return std::nullopt;
  // The work area as far as it lies on this monitor.
  const std::int32_t work_top = std::clamp(workarea.top, monitor.top, bottom);
  const std::int32_t work_bottom = std::clamp(workarea.top + workarea.height, work_top, bottom);
  const auto square = [&click](std::int32_t strip_top, std::int32_t strip_height) {
    return IconRect{static_cast<double>(click.x - strip_height / 2), static_cast<double>(strip_top),
                    static_cast<double>(strip_height), static_cast<double>(strip_height), false};
  };
  if (click.y >= monitor.top && click.y < work_top) return square(monitor.top, work_top - monitor.top);
  if (click.y >= work_bottom && click.y < bottom) return square(work_bottom, bottom - work_bottom);
  return std::nullopt;
}

}  // namespace corvel::desktop
